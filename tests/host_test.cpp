// The layer as a guest in its host's process. The host owns every
// descriptor of its process, the layer's included: it may close them all
// (as a daemon does when it detaches), put a file of its own under any of
// their numbers, or open and close its own while other threads call. Then
// no call of the layer reads, writes, makes or removes anything of the
// host's, closes none of its descriptors, and the next calls work as a
// process's first would. Each row runs in a forked child of its own, which
// is the host.
#include "kernel32.h"
#include "process.h"
#include "regions.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace testing_support;

const std::string bin = DEPOT_NATIVE_DIR;
constexpr char host_bytes[] = "host's own bytes";

HANDLE make(const std::string& name) {
    return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 256, name.c_str());
}

// The host's own file and directory, by path, and the descriptors it has
// of them.
struct Host {
    std::string file_path;
    std::string dir_path;
    int file = -1;
    int dir = -1;
    struct stat file_st {};
    struct stat dir_st {};

    // Opens both (made first if need be); false if either cannot be.
    bool open_both() {
        file = open(file_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        dir = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return file >= 0 && dir >= 0 && fstat(file, &file_st) == 0 && fstat(dir, &dir_st) == 0;
    }
};

// Whether `fd` still opens the file whose status was `st`.
bool opens(int fd, const struct stat& st) {
    struct stat now {};
    return fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// The directories the host keeps in its own directory: a walk through it
// would find them.
const char* const host_subdirectories[] = {"kept-1", "kept-2"};

// The host's file holds its own bytes and nothing else; its directory
// holds its own two directories, and its descriptor of it is still at the
// top (the host never reads it). The reason if not; empty if so.
std::string host_untouched(const Host& host) {
    if (lseek(host.dir, 0, SEEK_CUR) != 0) return "the host's directory was read through its descriptor";
    char buffer[64] = {};
    const int fd = open(host.file_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "the host's file is gone";
    const ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof host_bytes - 1) ||
        std::memcmp(buffer, host_bytes, sizeof host_bytes - 1) != 0) {
        return "the host's file was changed: '" + std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0) + "'";
    }
    DIR* d = opendir(host.dir_path.c_str());
    if (d == nullptr) return "the host's directory is gone";
    std::string inside;
    while (const dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
            std::strncmp(e->d_name, "kept-", 5) != 0)
            inside += std::string(" ") + e->d_name;
    }
    closedir(d);
    return inside.empty() ? "" : "the host's directory holds" + inside;
}

// The layer's descriptors, as /proc/self/fd shows them: every one whose
// file lies in the user's place; a FIFO's ends told apart by their access.
struct LayerFd {
    int fd;
    std::string what;  // "place", "@walk", "data", "fifo reader", "fifo writer"
};

std::vector<LayerFd> layer_descriptors() {
    const std::string place = user_dir(geteuid());
    std::vector<LayerFd> found;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return found;
    std::vector<int> numbers;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') numbers.push_back(std::atoi(e->d_name));
    }
    closedir(d);
    for (const int fd : numbers) {
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string path(target, static_cast<std::size_t>(n));
        if (path == place) {
            found.push_back({fd, "place"});
        } else if (path == place + "/@walk") {
            found.push_back({fd, "@walk"});
        } else if (path.rfind(place + "/", 0) == 0 && path.size() > 5 && path.substr(path.size() - 5) == "/data") {
            found.push_back({fd, "data"});
        } else if (path.rfind(place + "/", 0) == 0 && path.size() > 5 && path.substr(path.size() - 5) == "/fifo") {
            const int flags = fcntl(fd, F_GETFL);
            found.push_back({fd, (flags & O_ACCMODE) == O_RDONLY ? "fifo reader" : "fifo writer"});
        }
    }
    return found;
}

// Runs `body` in a forked child; its failure, as the child wrote it, or
// empty if it exited 0. The child reports through a file it opens once
// `body` has returned, since a host may close every descriptor it has.
std::string in_child(const std::function<std::string()>& body) {
    const std::string report = ::testing::TempDir() + unique_name("report").substr(1);
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string why = body();
        const int fd = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            (void)!write(fd, why.data(), why.size());
            close(fd);
        }
        _exit(why.empty() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::string why;
    if (FILE* f = std::fopen(report.c_str(), "r")) {
        char buffer[4096];
        why.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
        std::fclose(f);
    }
    std::remove(report.c_str());
    if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        why = "the child ended with status " + std::to_string(status);
    }
    return why;
}

// What a host does to the layer's descriptors once it has made its regions.
struct Act {
    const char* what;
    // Given the host and the layer's descriptors; the host's descriptors it
    // expects to stay open, each with the file it must still open.
    std::function<std::string(Host*, const std::vector<LayerFd>&)> act;
};

// Puts the host's file (or, over the place, its directory) over the layer's
// descriptor of kind `kind`.
Act over(const char* what, const char* kind) {
    return {what, [kind](Host* host, const std::vector<LayerFd>& fds) -> std::string {
                for (const LayerFd& l : fds) {
                    if (l.what != kind) continue;
                    const bool dir = std::strcmp(kind, "place") == 0;
                    const int from = dir ? host->dir : host->file;
                    if (dup2(from, l.fd) < 0) return std::string("dup2: ") + std::strerror(errno);
                    // The host keeps the number it put its file under.
                    (dir ? host->dir : host->file) = l.fd;
                    return "";
                }
                return std::string("the layer keeps no ") + kind + " descriptor";
            }};
}

const Act acts[] = {
    {"closes every descriptor above 2, then opens its own",
     [](Host* host, const std::vector<LayerFd>&) -> std::string {
         if (close_range(3, ~0U, 0) != 0) {
             for (int fd = 3; fd < 1024; ++fd) close(fd);
         }
         return host->open_both() ? "" : "the host cannot open its files";
     }},
    over("puts its directory over the place's", "place"),
    over("puts its file over the walk's", "@walk"),
    over("puts its file over a handle's data file", "data"),
    over("puts its file over a handle's read end", "fifo reader"),
    over("puts its file over a handle's write end", "fifo writer"),
};

// A process that holds the region `name` from before the host's act until
// `go` is closed, so that the host's first call after it is a release of a
// region another process holds.
struct OtherHolder {
    pid_t pid = -1;
    int go = -1;
    struct stat go_st {};  // a host that closes every descriptor closes `go` too

    bool start(const std::string& name) {
        int ready[2];
        int wait_for[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(wait_for, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            close(wait_for[1]);
            HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
            const char said = h != nullptr ? 'y' : 'n';
            (void)!write(ready[1], &said, 1);
            char byte = 0;
            (void)!read(wait_for[0], &byte, 1);
            _exit(h != nullptr && CloseHandle(h) != FALSE ? 0 : 1);
        }
        close(ready[1]);
        close(wait_for[0]);
        go = wait_for[1];
        fstat(go, &go_st);
        char said = 0;
        const bool held = pid > 0 && read(ready[0], &said, 1) == 1 && said == 'y';
        close(ready[0]);
        return held;
    }
    // Lets it go and waits for it: true if it held and let go.
    bool stop() {
        if (go >= 0 && opens(go, go_st)) close(go);
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
};

// The host: makes two regions (so that every call walks), one of them held
// by another process too, does `act`, then calls the layer again (a release
// of that region first) and checks that nothing of its own was touched.
std::string host_run(const Act& act, const std::string& tag) {
    Host host;
    host.file_path = ::testing::TempDir() + tag + ".file";
    host.dir_path = ::testing::TempDir() + tag + ".dir";
    if (mkdir(host.dir_path.c_str(), 0700) != 0) return "no host directory";
    for (const char* sub : host_subdirectories) {
        if (mkdirat(AT_FDCWD, (host.dir_path + "/" + sub).c_str(), 0700) != 0) return "no host subdirectory";
    }
    if (!host.open_both() || write(host.file, host_bytes, sizeof host_bytes - 1) != sizeof host_bytes - 1) {
        return "the host cannot make its files";
    }
    const std::string a = unique_name("host-a");
    const std::string b = unique_name("host-b");
    const std::string c = unique_name("host-c");
    HANDLE ha = make(a);
    HANDLE hb = make(b);
    char* va = ha != nullptr ? static_cast<char*>(MapViewOfFile(ha, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    if (va == nullptr || hb == nullptr) return "the regions cannot be made";
    va[0] = 'a';
    OtherHolder other;
    if (!other.start(b)) return "another process could not hold a region";
    if (const std::string why = act.act(&host, layer_descriptors()); !why.empty()) return why;
    // The layer's calls, after what the host did.
    std::string failure;
    if (CloseHandle(hb) == FALSE) failure = "a release of a region another process holds failed";
    hb = nullptr;
    if (!other.stop() && failure.empty()) failure = "the other holder failed";
    HANDLE hc = make(c);
    if (hc == nullptr || GetLastError() != ERROR_SUCCESS) {
        failure = "a create after it: error " + std::to_string(GetLastError());
    }
    char* vc = hc != nullptr ? static_cast<char*>(MapViewOfFile(hc, FILE_MAP_ALL_ACCESS, 0, 0, 0)) : nullptr;
    if (failure.empty() && vc == nullptr) failure = "a view of the new region: error " + std::to_string(GetLastError());
    if (vc != nullptr) vc[0] = 'c';
    // Another process meets the new region in the user's place.
    if (failure.empty()) {
        const Result seen = dump(bin, c);
        if (seen.out.rfind(hex("c"), 0) != 0) failure = "another process missed it: " + seen.err + seen.out;
    }
    // The old handle maps its own region or nothing, never the host's file.
    char* again = static_cast<char*>(MapViewOfFile(ha, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (failure.empty() && again != nullptr && again[0] != 'a') failure = "the old handle mapped another file";
    for (HANDLE h : {ha, hb, hc}) {
        if (h != nullptr && CloseHandle(h) == FALSE && failure.empty()) failure = "a close failed";
    }
    if (!failure.empty()) return failure;
    if (!opens(host.file, host.file_st) || !opens(host.dir, host.dir_st)) return "the layer closed a host's descriptor";
    return host_untouched(host);
}

// Names a row in test output.
void PrintTo(const Act& act, std::ostream* os) { *os << act.what; }

class HostTest : public testing::TestWithParam<Act> {};

TEST_P(HostTest, NothingOfTheHostsIsTouched) {
    const std::string tag = unique_name("host").substr(1);
    const std::string why = in_child([&] { return host_run(GetParam(), tag); });
    EXPECT_EQ(why, "") << GetParam().what;
    std::remove((::testing::TempDir() + tag + ".file").c_str());
    for (const char* sub : host_subdirectories) rmdir((::testing::TempDir() + tag + ".dir/" + sub).c_str());
    rmdir((::testing::TempDir() + tag + ".dir").c_str());
}

INSTANTIATE_TEST_SUITE_P(Acts, HostTest, testing::ValuesIn(acts), [](const testing::TestParamInfo<Act>& row) {
    std::string name;
    for (const char* p = row.param.what; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p)) != 0) name += *p;
    }
    return name;
});

// A host thread that opens, reads and closes a file of its own over and
// over while other threads make, open, map and close regions: its file is
// never written, and no descriptor of its is closed under it.
TEST(Host, ItsOwnDescriptorsStayItsOwnWhileOthersCall) {
    const std::string path = ::testing::TempDir() + unique_name("host-busy").substr(1);
    const std::string why = in_child([&]() -> std::string {
        const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (made < 0 || write(made, host_bytes, sizeof host_bytes - 1) != sizeof host_bytes - 1) return "no file";
        close(made);
        std::atomic<bool> done{false};
        std::atomic<int> faults{0};
        std::thread host([&] {
            while (!done.load()) {
                const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                char buffer[32] = {};
                if (fd < 0 || pread(fd, buffer, sizeof buffer, 0) != sizeof host_bytes - 1 ||
                    std::memcmp(buffer, host_bytes, sizeof host_bytes - 1) != 0 || close(fd) != 0) {
                    ++faults;
                }
            }
        });
        std::vector<std::thread> callers;
        std::atomic<int> failed{0};
        for (int t = 0; t < 3; ++t) {
            callers.emplace_back([&, t] {
                const std::string name = unique_name("busy-" + std::to_string(t));
                for (int i = 0; i < 300; ++i) {
                    HANDLE h = make(name);
                    HANDLE o = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
                    void* v = h != nullptr ? MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 0) : nullptr;
                    if (h == nullptr || o == nullptr || v == nullptr) ++failed;
                    if (v != nullptr) UnmapViewOfFile(v);
                    if (o != nullptr) CloseHandle(o);
                    if (h != nullptr) CloseHandle(h);
                }
            });
        }
        for (std::thread& t : callers) t.join();
        done = true;
        host.join();
        if (failed != 0) return std::to_string(failed.load()) + " calls failed";
        if (faults != 0)
            return "the host's descriptor was closed or its file changed " + std::to_string(faults) + " times";
        return "";
    });
    std::remove(path.c_str());
    EXPECT_EQ(why, "");
}

}  // namespace
