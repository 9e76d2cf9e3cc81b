/* loader: a C99 program that links nothing of the layer's and loads it with
   dlopen alone, so that each dlclose unloads it.

     loader cycles LIBRARY N  loads LIBRARY, makes a region through it and
                              unloads it, N times, every other time leaving
                              the handle open for the unload to close; then
                              forks. Prints "descriptors left: K", the
                              descriptors the process has beyond those it
                              had before; "fresh each time" if every
                              create made its region anew (none was left
                              held by an earlier cycle); and "child ended 0"

   LIBRARY without a slash is found where the build put the library. Exits
   0; 1 with the failed call and its last error on stderr, or when a
   descriptor or a hold was left. */
#define _POSIX_C_SOURCE 200809L

#include <dirent.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "forked.h"
#include "kernel32.h"

typedef HANDLE (*create_call)(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR);
typedef BOOL (*close_call)(HANDLE);
typedef DWORD (*error_call)(void);

static int failed(const char* call, DWORD error) {
    fprintf(stderr, "%s failed: error %lu\n", call, (unsigned long)error);
    return 1;
}

/* The descriptors the process has open, as /proc/self/fd lists them. */
static int descriptors(void) {
    DIR* d = opendir("/proc/self/fd");
    if (d == NULL) return -1;
    int count = 0;
    while (readdir(d) != NULL) ++count;
    closedir(d);
    return count - 3; /* ".", ".." and the listing's own */
}

static int cycles(const char* library, long count) {
    const int before = descriptors();
    int fresh = 1;
    for (long i = 0; i < count; ++i) {
        void* layer = dlopen(library, RTLD_NOW | RTLD_LOCAL);
        if (layer == NULL) {
            fprintf(stderr, "dlopen %ld failed: %s\n", i, dlerror());
            return 1;
        }
        /* The POSIX way to take a function from dlsym. */
        create_call create;
        close_call close_handle;
        error_call last_error;
        *(void**)&create = dlsym(layer, "CreateFileMappingA");
        *(void**)&close_handle = dlsym(layer, "CloseHandle");
        *(void**)&last_error = dlsym(layer, "GetLastError");
        if (create == NULL || close_handle == NULL || last_error == NULL) return failed("dlsym", 0);
        HANDLE region = create(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 4096, "/loader-cycles");
        if (region == NULL) return failed("CreateFileMappingA", last_error());
        if (last_error() != ERROR_SUCCESS) fresh = 0;
        if (i % 2 == 0 && !close_handle(region)) return failed("CloseHandle", last_error());
        if (dlclose(layer) != 0) return failed("dlclose", 0);
    }
    const int left = descriptors() - before;
    printf("descriptors left: %d\n%s\n", left, fresh ? "fresh each time" : "not fresh each time");
    if (!fork_and_report()) return failed("fork", 0);
    return left == 0 && fresh ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "cycles") == 0) return cycles(argv[2], strtol(argv[3], NULL, 10));
    fputs("usage: loader cycles LIBRARY N\n", stderr);
    return 64;
}
