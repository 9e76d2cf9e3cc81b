// fifo_sketch: the system calls of a lifetime protocol that keeps holders out
// of the region file's lock list, timed against the number of holders. Not
// the layer: a sketch, to measure a design before building it.
//
//   fifo_sketch [--counts 1,10,100,1000,5000] [--batches B]
//
// A region is a directory holding its file and a FIFO. A holder keeps its
// file open and a read end of the FIFO: its liveness, which the kernel drops
// however the holder ends. The region's lock is taken only for the moment of
// a join (a read lock, while the joiner sees a holder, becomes one and sees
// the file still named) or a removal (the write lock), so the file's lock
// list holds only the calls in flight. One open+close here is:
//   open     openat(file), fcntl(read lock), openat(FIFO, write, O_NONBLOCK)
//            and close (a holder is there; ENXIO if none), openat(FIFO, read,
//            O_NONBLOCK) (become one), fstat (still named), fcntl(unlock)
//   release  close(read end), openat(FIFO, write, O_NONBLOCK) and close (a
//            holder remains; ENXIO: the last, who then removes), close(file)
// timed against shm_open+close, in alternating batches of 100 (medians of B
// batches each, microseconds per call). Holders are forked processes.
#include "support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int dir = -1;

bool lock(int fd, short type) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}

// True if some process holds a read end of the region's FIFO.
bool someone_holds() {
    const int w = openat(dir, "r.d/live", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w < 0) return false;
    close(w);
    return true;
}

struct Held {
    int file = -1;
    int live = -1;
};

bool open_region(Held* h) {
    h->file = openat(dir, "r.d/data", O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (h->file < 0) return false;
    struct stat st {};
    const bool ok = lock(h->file, F_RDLCK) && someone_holds() &&
                    (h->live = openat(dir, "r.d/live", O_RDONLY | O_NONBLOCK | O_CLOEXEC)) >= 0 &&
                    fstat(h->file, &st) == 0 && st.st_nlink > 0;
    lock(h->file, F_UNLCK);
    return ok;
}

bool release_region(const Held& h) {
    close(h.live);
    const bool others = someone_holds();
    close(h.file);
    return others;
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::vector<int> counts = {1, 10, 100, 1000, 5000};
    int batches = 21;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--counts") == 0) {
            counts = bench::numbers(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--batches") == 0) {
            batches = std::atoi(argv[i + 1]);
        }
    }
    bench::take_hard_limit(RLIMIT_NPROC);
    const std::string where = "/dev/shm/depot-sketch-" + std::to_string(getpid());
    if (mkdir(where.c_str(), 0700) != 0 || mkdir((where + "/r.d").c_str(), 0700) != 0 ||
        mkfifo((where + "/r.d/live").c_str(), 0600) != 0) {
        return 2;
    }
    const int data = open((where + "/r.d/data").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (data < 0 || ftruncate(data, 256) != 0 || !bench::make_raw_object()) return 2;
    close(data);
    dir = open(where.c_str(), O_DIRECTORY | O_CLOEXEC);
    int release[2];
    int ready[2];
    if (dir < 0 || pipe(release) != 0 || pipe(ready) != 0) return 2;

    bool ok = true;
    std::vector<pid_t> holders;
    std::printf("holders   sketch open+close   raw shm_open+close   sketch / raw   sketch / sketch at %d\n",
                counts.front());
    double first = 0;
    for (const int count : counts) {
        while (static_cast<int>(holders.size()) < count) {
            const pid_t pid = fork();
            if (pid == 0) {
                close(release[1]);
                Held h;
                h.file = openat(dir, "r.d/data", O_RDWR | O_CLOEXEC);
                h.live = openat(dir, "r.d/live", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                char c = h.file >= 0 && h.live >= 0 ? 'r' : 'f';
                if (write(ready[1], &c, 1) != 1) _exit(1);
                while (read(release[0], &c, 1) > 0) {
                }
                _exit(0);
            }
            if (pid < 0) return 2;
            holders.push_back(pid);
            char c = 0;
            if (read(ready[0], &c, 1) != 1 || c != 'r') return 2;
        }
        std::vector<double> sketch_samples;
        std::vector<double> raw_samples;
        for (int b = 0; b < batches; ++b) {
            sketch_samples.push_back(bench::per_call(
                [] {
                    Held h;
                    return open_region(&h) && release_region(h);
                },
                &ok));
            raw_samples.push_back(bench::per_call(bench::raw_open_close, &ok));
        }
        const double sketch = bench::median(sketch_samples);
        const double raw_cost = bench::median(raw_samples);
        if (first == 0) first = sketch;
        std::printf("%7d   %14.2f us   %15.2f us   %12.2f   %17.2f\n", count, sketch, raw_cost, sketch / raw_cost,
                    sketch / first);
    }
    close(release[1]);
    for (pid_t pid : holders) waitpid(pid, nullptr, 0);
    unlinkat(dir, "r.d/live", 0);
    unlinkat(dir, "r.d/data", 0);
    unlinkat(dir, "r.d", AT_REMOVEDIR);
    rmdir(where.c_str());
    shm_unlink(bench::raw_object);
    return ok ? 0 : 1;
}
