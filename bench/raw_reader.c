/* The least a reader of a POSIX shared-memory object does: open it, map it,
   print where and what, release it. Linked the ordinary way (dynamically). */
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

int main(void) {
    int fd = shm_open("/depot-bench-raw", O_RDONLY, 0);
    if (fd < 0) {
        fputs("shm_open() failed", stderr);
        return 1;
    }
    char* view = mmap(NULL, 256, PROT_READ, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
        fputs("mmap() failed", stderr);
        return 1;
    }
    printf("receiver mapped address: %p\n", (void*)view);
    printf("%.*s\n", 256, view);
    munmap(view, 256);
    close(fd);
    return 0;
}
