/* The least a Win32 reader of the region does: open it by name, map it,
   print where and what, release it. Plain C on the system's C runtime. */
#include <stdio.h>
#include <windows.h>

int main(void) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, "/depot-example");
    if (mapping == NULL) {
        fputs("OpenFileMapping() failed", stderr);
        return 1;
    }
    const char* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0);
    if (view == NULL) {
        fputs("MapViewOfFile() failed", stderr);
        CloseHandle(mapping);
        return 1;
    }
    printf("receiver mapped address: %p\n", (const void*)view);
    printf("%.*s\n", 256, view);
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    return 0;
}
