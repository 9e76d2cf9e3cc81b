/* guest: a C99 program that uses the layer as any Linux program would,
   through its installed header and its shared library.

     guest make NAME TEXT   makes NAME, stores TEXT, prints "ready", and
                            holds the region until its input ends
     guest open NAME        opens NAME and prints what it holds
     guest dlopen LIBRARY   loads LIBRARY with dlopen, makes, maps and
                            closes a region through it, unloads it, then
                            forks: prints the SIGPIPE disposition the
                            program has after all that, and "child ended 0"

   Exits 0, or 1 with the failed call and its last error on stderr. */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "forked.h"
#include "kernel32.h"

enum { region_size = 4096 };

static int failed(const char* call, DWORD error) {
    fprintf(stderr, "%s failed: error %lu\n", call, (unsigned long)error);
    return 1;
}

static int make(const char* name, const char* text) {
    HANDLE region = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, region_size, name);
    if (region == NULL) return failed("CreateFileMappingA", GetLastError());
    char* view = (char*)MapViewOfFile(region, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (view == NULL) return failed("MapViewOfFile", GetLastError());
    strncpy(view, text, region_size - 1);
    printf("ready\n");
    fflush(stdout);
    while (getchar() != EOF) {
    }
    if (!UnmapViewOfFile(view) || !CloseHandle(region)) return failed("release", GetLastError());
    return 0;
}

static int open_region(const char* name) {
    HANDLE region = OpenFileMappingA(FILE_MAP_READ, FALSE, name);
    if (region == NULL) return failed("OpenFileMappingA", GetLastError());
    const char* view = (const char*)MapViewOfFile(region, FILE_MAP_READ, 0, 0, 0);
    if (view == NULL) return failed("MapViewOfFile", GetLastError());
    printf("%.*s\n", region_size, view);
    UnmapViewOfFile(view);
    CloseHandle(region);
    return 0;
}

typedef HANDLE (*create_call)(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCSTR);
typedef LPVOID (*map_call)(HANDLE, DWORD, DWORD, DWORD, SIZE_T);
typedef BOOL (*unmap_call)(LPCVOID);
typedef BOOL (*close_call)(HANDLE);

static int load_use_unload_fork(const char* library) {
    void* layer = dlopen(library, RTLD_NOW | RTLD_LOCAL);
    if (layer == NULL) {
        fprintf(stderr, "dlopen failed: %s\n", dlerror());
        return 1;
    }
    /* The POSIX way to take a function from dlsym. */
    create_call create;
    map_call map;
    unmap_call unmap;
    close_call close_handle;
    *(void**)&create = dlsym(layer, "CreateFileMappingA");
    *(void**)&map = dlsym(layer, "MapViewOfFile");
    *(void**)&unmap = dlsym(layer, "UnmapViewOfFile");
    *(void**)&close_handle = dlsym(layer, "CloseHandle");
    if (create == NULL || map == NULL || unmap == NULL || close_handle == NULL) return failed("dlsym", 0);
    HANDLE region = create(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, region_size, "/guest-dlopen");
    void* view = region != NULL ? map(region, FILE_MAP_ALL_ACCESS, 0, 0, 0) : NULL;
    if (view == NULL) return failed("the calls through dlopen", 0);
    unmap(view);
    close_handle(region);
    if (dlclose(layer) != 0) return failed("dlclose", 0);
    struct sigaction now;
    if (sigaction(SIGPIPE, NULL, &now) != 0) return failed("sigaction", 0);
    printf("SIGPIPE: %s\n", now.sa_handler == SIG_DFL ? "default" : now.sa_handler == SIG_IGN ? "ignored" : "handled");
    return fork_and_report() ? 0 : failed("fork", 0);
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "make") == 0) return make(argv[2], argv[3]);
    if (argc == 3 && strcmp(argv[1], "open") == 0) return open_region(argv[2]);
    if (argc == 3 && strcmp(argv[1], "dlopen") == 0) return load_use_unload_fork(argv[2]);
    fputs("usage: guest make NAME TEXT | open NAME | dlopen LIBRARY\n", stderr);
    return 64;
}
