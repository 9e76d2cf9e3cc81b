// A fuzz target for the calls: each input is a program of calls, every
// argument taken from the input (names, sizes, protections, access values,
// offsets, lengths, handle and address values, forged ones included). On
// every input: no call crashes or aborts (the sanitizers and libFuzzer
// watch that); two different names never reach one region (each region made
// fresh is stamped, and every view shows its own name's stamp or none); and
// once everything it made is closed, the process holds no descriptor more
// than before, and no name it made is left.
#include "kernel32.h"

#include <dirent.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The input, read a piece at a time; past its end every read is zero.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    DWORD word() {
        DWORD w = 0;
        for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
        return w;
    }
    // One of `count` things the program holds, by one byte: true with its
    // index in *i, or false when the byte names something forged instead
    // (250 and more, or nothing held).
    bool pick(std::size_t count, std::size_t* i) {
        const std::uint8_t which = byte();
        if (which >= 250 || count == 0) return false;
        *i = which % count;
        return true;
    }
    // A name: one of a few, so that calls meet, or bytes of the input.
    std::string name() {
        static const char* const known[] = {"a", "b", "Local\\a", "Global\\a", "\\lead", "in\\side", "", "c"};
        const std::uint8_t how = byte();
        if (how < 200) return known[how % 8];
        std::string n;
        for (std::uint8_t length = byte(); length > 0 && more(); --length) n += static_cast<char>(byte());
        return n;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// The protections and access values worth trying most, then any value.
DWORD protection(Input& in) {
    static const DWORD known[] = {PAGE_READONLY,
                                  PAGE_READWRITE,
                                  PAGE_WRITECOPY,
                                  PAGE_EXECUTE_READ,
                                  PAGE_EXECUTE_READWRITE,
                                  PAGE_EXECUTE_WRITECOPY,
                                  PAGE_READWRITE | SEC_RESERVE};
    const std::uint8_t how = in.byte();
    return how < 224 ? known[how % 7] : in.word();
}

DWORD access(Input& in) {
    static const DWORD known[] = {FILE_MAP_READ,
                                  FILE_MAP_WRITE,
                                  FILE_MAP_COPY,
                                  FILE_MAP_ALL_ACCESS,
                                  FILE_MAP_READ | FILE_MAP_EXECUTE,
                                  GENERIC_READ | GENERIC_WRITE,
                                  0};
    const std::uint8_t how = in.byte();
    return how < 224 ? known[how % 7] : in.word();
}

int open_descriptors() {
    int count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds) != nullptr) ++count;
        closedir(fds);
    }
    return count;
}

// The name a region is reached by: what the calls see of it (up to its
// first NUL), every "Local\" before it being the name itself.
std::string canonical(const std::string& bytes) {
    std::string name = bytes.c_str();
    while (name.rfind("Local\\", 0) == 0) name = name.substr(6);
    return name;
}

// Each handle and view with the stamp of its region when it was taken: 0
// where that is not known (a region never stamped, or a forged handle).
struct Handle {
    HANDLE h;
    std::string name;
    std::uint64_t stamp;
};

struct View {
    void* base;
    std::uint64_t stamp;
    bool reads;
};

// The stamp of the region `name` reaches while a handle of it is open.
std::uint64_t stamp_of(const std::vector<Handle>& handles, const std::string& name) {
    for (const Handle& h : handles) {
        if (!canonical(name).empty() && canonical(h.name) == canonical(name) && h.stamp != 0) return h.stamp;
    }
    return 0;
}

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

}  // namespace

// The layer's own lasting descriptors (its place, its walk) opened once,
// before the first input counts descriptors.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 1, "warm-up");
    if (h == nullptr || CloseHandle(h) == FALSE) broken("the layer could not make a region at all");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int before = open_descriptors();
    Input in(data, size);
    std::vector<Handle> handles;
    std::vector<View> views;
    std::vector<std::uint64_t> stamps;  // of every region stamped
    std::vector<std::string> named;     // every name a region was made or found by
    std::uint64_t next_stamp = 0x5354414d50000000ULL;
    for (int calls = 0; calls < 64 && in.more(); ++calls) {
        switch (in.byte() % 6) {
            case 0: {  // create
                const std::string n = in.name();
                const DWORD size_low = in.byte() < 240 ? in.word() % 200000 : in.word() % (1U << 24);
                // Now and then a size of 2^63 bytes or more: refused, never made.
                const DWORD size_high = in.byte() < 250 ? 0 : 0x80000000U | in.word();
                HANDLE h =
                    CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protection(in), size_high, size_low, n.c_str());
                if (h == nullptr) break;
                const bool fresh = GetLastError() == ERROR_SUCCESS;
                std::uint64_t stamp = fresh ? 0 : stamp_of(handles, n);
                if (fresh && !canonical(n).empty()) {
                    // A fresh region: stamped through a view, where it can be written.
                    void* v = MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 8);
                    if (v != nullptr) {
                        stamp = ++next_stamp;
                        std::memcpy(v, &stamp, sizeof stamp);
                        UnmapViewOfFile(v);
                    }
                }
                if (stamp != 0) stamps.push_back(stamp);
                handles.push_back({h, n, stamp});
                named.push_back(n);
                break;
            }
            case 1: {  // open
                const DWORD a = access(in);
                const BOOL inherit = in.byte() < 250 ? FALSE : TRUE;
                const std::string n = in.name();
                HANDLE h = OpenFileMappingA(a, inherit, n.c_str());
                if (h != nullptr) handles.push_back({h, n, stamp_of(handles, n)});
                break;
            }
            case 2: {  // map
                std::size_t i = 0;
                const bool forged = !in.pick(handles.size(), &i);
                HANDLE h = forged ? reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(in.word())) : handles[i].h;
                const DWORD a = access(in);
                const DWORD offset = in.byte() < 200 ? 0 : in.word();
                const SIZE_T length = in.byte() < 128 ? 0 : in.word() % 300000;
                void* v = MapViewOfFile(h, a, 0, offset, length);
                if (v != nullptr) {
                    const bool reads = !forged && offset == 0 && (a & (FILE_MAP_READ | FILE_MAP_WRITE)) != 0;
                    views.push_back({v, forged ? 0 : handles[i].stamp, reads});
                }
                break;
            }
            case 3: {  // unmap, a view or any address
                std::size_t i = 0;
                if (in.pick(views.size(), &i)) {
                    if (UnmapViewOfFile(views[i].base) == FALSE) broken("a view would not unmap");
                    views.erase(views.begin() + static_cast<long>(i));
                } else {
                    // An address inside no view: on this function's stack.
                    char elsewhere[64];
                    if (UnmapViewOfFile(elsewhere + in.byte() % sizeof elsewhere) != FALSE) {
                        broken("an address inside no view unmapped");
                    }
                }
                break;
            }
            case 4: {  // close, a handle or a forged one
                std::size_t i = 0;
                if (in.pick(handles.size(), &i)) {
                    if (CloseHandle(handles[i].h) == FALSE) broken("a handle would not close");
                    handles.erase(handles.begin() + static_cast<long>(i));
                } else {
                    HANDLE forged = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(in.word()));
                    bool ours = false;
                    for (const Handle& h : handles) ours = ours || h.h == forged;
                    if (!ours && forged != INVALID_HANDLE_VALUE && CloseHandle(forged) != FALSE) {
                        broken("a forged handle closed");
                    }
                }
                break;
            }
            default: {  // every view that reads shows its own region's stamp, or none
                for (const View& v : views) {
                    if (!v.reads) continue;
                    std::uint64_t seen = 0;
                    std::memcpy(&seen, v.base, sizeof seen);
                    if (v.stamp != 0 && seen != v.stamp) broken("a view shows another region than its handle's");
                    if (v.stamp == 0 && seen != 0) {
                        for (const std::uint64_t other : stamps) {
                            if (other == seen) broken("two names reach one region");
                        }
                    }
                }
                break;
            }
        }
    }
    for (const View& v : views) UnmapViewOfFile(v.base);
    for (const Handle& h : handles) CloseHandle(h.h);
    for (const std::string& n : named) {
        if (OpenFileMappingA(FILE_MAP_READ, FALSE, n.c_str()) != nullptr) broken("a name outlived its handles");
    }
    if (open_descriptors() != before) broken("a descriptor leaked");
    return 0;
}
