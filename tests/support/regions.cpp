#include "regions.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace testing_support {

// The pid keeps test programs running side by side apart, and the counter keeps calls within one
// process apart: in process 4321 the first call with "swap" gives "/layer-4321-swap-0".
std::string unique_name(const std::string& what) {
    static std::atomic<int> counter{0};
    return "/layer-" + std::to_string(getpid()) + "-" + what + "-" + std::to_string(counter++);
}

namespace {

bool write_text(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The text goes out in a single write, as the kernel's id map files demand, and a short write
    // counts as failure.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

bool own_places() {
    // Both ids are read before unshare, since in a new user namespace without a map they read as
    // the overflow id.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0) return false;
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        // The fields are first id inside, first id outside, and length: uid 1000 gives "1000 1000
        // 1", which maps it to itself.
        const std::string user = std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
        const std::string group = std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
        // The order matters: without privilege, the kernel refuses gid_map until setgroups is
        // denied.
        if (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", user) ||
            !write_text("/proc/self/gid_map", group)) {
            return false;
        }
    }
    struct stat st {};
    // Propagation is cut off first, so that the mounts that follow stay out of the parent
    // namespace. A system without /run/user skips the last mount and still succeeds.
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") == 0 &&
           (stat("/run/user", &st) != 0 ||
            mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") == 0);
}

void OwnPlaces::SetUp() {
    // Without a namespace the tests still run, in the places they share.
    (void)own_places();
}

std::string user_dir(uid_t uid) {
    const std::string fixed = "/dev/shm/named-regions." + std::to_string(uid);
    auto adopted = [uid](const std::string& dir) {
        // lstat keeps a symlink from passing as the directory. The verdict is itself a symlink,
        // and its target text is the answer.
        struct stat st {};
        // readlink adds no terminator; the zeroed buffer, filled to at most 15 bytes, supplies it.
        char target[16] = {};
        return lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
               readlink((dir + "/@verdict").c_str(), target, sizeof target - 1) > 0 && std::string(target) == "adopted";
    };
    if (adopted(fixed)) return fixed;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        const std::string path = entry.path().string();
        // The added dot keeps uid 100 from matching "named-regions.1000".
        if (path.rfind(fixed + ".", 0) == 0 && adopted(path)) return path;
    }
    return fixed;
}

std::string region_dir(const std::string& name, uid_t uid) {
    std::string file;
    // A slash would split the name into subdirectories, so "/a/b" becomes "%2Fa%2Fb".
    for (const char c : name) file += c == '/' ? std::string("%2F") : std::string(1, c);
    return user_dir(uid) + "/" + file;
}

std::string region_dir(const std::string& name) { return region_dir(name, geteuid()); }

std::string region_file(const std::string& name, uid_t uid) { return region_dir(name, uid) + "/data"; }

std::string region_file(const std::string& name) { return region_file(name, geteuid()); }

std::string liveness_fifo(const std::string& name, uid_t uid) { return region_dir(name, uid) + "/fifo"; }

std::string liveness_fifo(const std::string& name) { return liveness_fifo(name, geteuid()); }

std::string place_listing(uid_t uid) {
    std::vector<std::string> names;
    std::error_code ignored;
    // If the place cannot be opened, the iterator starts at its end and the listing is empty.
    for (const auto& entry : std::filesystem::directory_iterator(user_dir(uid), ignored)) {
        std::string name = entry.path().filename().string();
        if (name == "@verdict" || name == "@walk") continue;
        // is_directory follows links, so a symlink to a directory needs its own test to be listed
        // by name alone.
        if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
            std::vector<std::string> inside;
            for (const auto& in : std::filesystem::directory_iterator(entry.path(), ignored)) {
                inside.push_back(in.path().filename().string());
            }
            std::sort(inside.begin(), inside.end());
            name += "[";
            for (std::size_t i = 0; i < inside.size(); ++i) name += (i > 0 ? " " : "") + inside[i];
            name += "]";
        }
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += n + "\n";
    return out;
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat makes a dangling symlink count as existing.
    return lstat(path.c_str(), &st) == 0;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, a byte such as 0xAF would be negative and index outside the table;
        // unsigned, it gives "af".
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string hex_of(char byte, std::size_t count) { return hex(std::string(count, byte)) + "\n"; }

Limits pausing_at(const std::string& step) {
    Limits limits;
    limits.environment = {"LAYER_PAUSE_AT=" + step, "ASAN_OPTIONS=detect_leaks=0"};
    return limits;
}

std::string copy_for_anyone(const std::string& dir) {
    // The static's initializer runs once, so the first call's `dir` is the one copied; if it
    // throws, the next call tries again.
    static const std::string copies = [&] {
        char folder[] = "/tmp/depot-programs-XXXXXX";
        if (mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp failed");
        // mkdtemp makes the folder for its owner only.
        chmod(folder, 0755);
        const std::string paused = std::string(folder) + "/paused";
        mkdir(paused.c_str(), 0755);
        for (const char* program : {"region_helper", "stocker", "picker", "stress_worker", "paused/region_helper",
                                    "paused/stocker", "paused/stress_worker"}) {
            const std::string copy = std::string(folder) + "/" + program;
            std::ifstream in(dir + "/" + program, std::ios::binary);
            if (!in) continue;  // a build without the paused programs
            std::ofstream out(copy, std::ios::binary);
            out << in.rdbuf();
            out.close();
            // A file made by a stream has no execute permission.
            chmod(copy.c_str(), 0755);
        }
        return std::string(folder);
    }();
    // Removed when the test program ends.
    static const struct Remover {
        std::string folder;
        ~Remover() { std::filesystem::remove_all(folder); }
    } remover{copies};
    return copies;
}

Process start_helper(const std::string& dir, const std::vector<std::string>& args, const Limits& limits) {
    std::vector<std::string> argv{dir + "/region_helper"};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p = Process::start(argv, limits);
    const std::string line = p.read_line(milliseconds(5000));
    if (line != "ready\n") throw std::runtime_error("helper not ready: '" + line + "'");
    return p;
}

Result dump(const std::string& dir, const std::string& name) {
    return run({dir + "/region_helper", "dump", name}, milliseconds(10000));
}

// True if the process sleeps waiting for a lock: the layer's wait asks for
// the lock again and again and naps between (clock_nanosleep), and a
// blocking wait (fcntl F_OFD_SETLKW) counts too.
bool waits_for_lock(pid_t pid) {
    std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat_file)), {});
    // The program name stands in parentheses and may hold spaces or ')' itself, so the last ')'
    // ends it; the state letter comes one space later.
    const std::size_t paren = text.rfind(')');
    if (paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] != 'S') return false;
    std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, fd, command;
    // For a blocked process this file starts with the call number and its arguments in hex,
    // fcntl's command being the second. A running one shows "running", which strtol turns into 0,
    // matching neither call.
    syscall_file >> number >> fd >> command;
    const long call = std::strtol(number.c_str(), nullptr, 10);
    return (call == SYS_fcntl && command == "0x26") || call == SYS_clock_nanosleep;
}

}  // namespace testing_support
