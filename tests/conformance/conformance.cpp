// conformance: one process runs a table of cases through the Win32 calls and
// prints one line per case: what each call returned (null or a handle, a
// view, TRUE or FALSE), GetLastError() after it, and what a view shows where
// that matters. Built for every target from this one source; the test
// compares each target's lines with one expected table.
#include "kernel32.h"
#include "protection.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// The table process and the holder process both build their region names through this function, so
// a change to the prefix reaches both sides together. The prefix also counts towards the lengths
// that name_of_length pads to.
std::string name(const std::string& what) { return "conformance-" + what; }

// What a call gave, as one word and the last error.
std::string got(const void* value, const char* what) {
    // Read before any string is built: the thread's last error survives only until some later call
    // sets it. For the same reason callers hand over a result right after the call that made it,
    // and save the text before they call make, open_named or map again, since those set the error
    // to 0.
    const DWORD error = GetLastError();
    return std::string(value != nullptr ? what : "null") + " " + std::to_string(error);
}

// The overload for calls that answer with a BOOL, giving text such as "TRUE 0" or "FALSE 6". A
// call that succeeds need not touch the last error, so the caller sets it to 0 beforehand;
// otherwise the number could come from an older failure.
std::string got(BOOL value) {
    const DWORD error = GetLastError();
    return std::string(value != FALSE ? "TRUE" : "FALSE") + " " + std::to_string(error);
}

// What the running case made: released once it has printed, views first,
// so that a case need not release what it only uses.
std::vector<HANDLE> case_handles;
// Filled by map, and by the one row that maps with a high offset itself. Views that a helper
// unmaps at once, as every_view_access does, are not entered here.
std::vector<void*> case_views;

// Called by main after each row and by hold when its input ends. Results are ignored, and nothing
// is printed here, so a failure in the release does not show in any row.
void release_case() {
    for (void* v : case_views) UnmapViewOfFile(v);
    for (HANDLE h : case_handles) CloseHandle(h);
    // Both lists are emptied so that the next case starts with nothing to release; an entry left
    // behind would be released a second time, when its value may already belong to something
    // newer.
    case_views.clear();
    case_handles.clear();
}

// Records a handle for release_case and passes it through unchanged, so a create or open call can
// be wrapped in place. Null is not recorded, because a failed call leaves nothing to close. It
// runs between the call and got, so it must not disturb the last error.
HANDLE kept(HANDLE h) {
    if (h != nullptr) case_handles.push_back(h);
    return h;
}

// Creates or, if the name exists, opens a region backed by the paging file. The size goes in the
// low half with the high half fixed at 0, so rows that need 4 GiB or more call CreateFileMappingA
// themselves. Section attributes may be combined into `protect`, as Win32 takes both in one
// argument.
HANDLE make(const std::string& n, DWORD size = 4096, DWORD protect = PAGE_READWRITE) {
    // CreateFileMappingA returns a handle for a new and for an existing name alike; the last error
    // tells them apart, 0 against ERROR_ALREADY_EXISTS (183). Starting from 0 keeps an earlier
    // error from being taken for that answer.
    SetLastError(0);
    return kept(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, protect, 0, size, n.c_str()));
}

// Opens an existing region by name and never creates one, so a missing name gives null. The handle
// is asked for as not inheritable; the row about inheritable handles calls OpenFileMappingA
// directly.
HANDLE open_named(const std::string& n, DWORD access = FILE_MAP_ALL_ACCESS) {
    SetLastError(0);
    return kept(OpenFileMappingA(access, FALSE, n.c_str()));
}

// Maps a view and records it for release_case. A length of 0 means from the offset to the end of
// the region, so the defaults map all of it. The high half of the offset is fixed at 0. A null
// handle is passed on as it is, which lets rows report what MapViewOfFile makes of it.
char* map(HANDLE h, DWORD access = FILE_MAP_ALL_ACCESS, DWORD offset = 0, SIZE_T length = 0) {
    SetLastError(0);
    void* v = MapViewOfFile(h, access, 0, offset, length);
    if (v != nullptr) case_views.push_back(v);
    return static_cast<char*>(v);
}

// The outcome of making a region.
std::string make_once(const std::string& n, DWORD size = 4096, DWORD protect = PAGE_READWRITE) {
    return got(make(n, size, protect), "handle");
}

// Reports the first byte that is not zero by its index, for example "byte 7 not zero", and stops
// there. The view must be at least `length` bytes long; a length of 0 gives "zero".
std::string all_zero(const char* view, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (view[i] != 0) return "byte " + std::to_string(i) + " not zero";
    }
    return "zero";
}

// Makes a region of `size` bytes and maps all of it: the view's outcome and
// whether its bytes are zero.
std::string new_view(const std::string& n, DWORD size) {
    // A failed create does not end the function: the null handle goes on to map, and the row then
    // shows the outcome of the mapping, not of the create.
    HANDLE h = make(n, size);
    char* v = map(h);
    const std::string outcome = got(v, "view") + (v != nullptr ? " " + all_zero(v, size) : "");
    return outcome;
}

// Every combination of the view access bits COPY, WRITE, READ,
// SECTION_MAP_EXECUTE and FILE_MAP_EXECUTE, in the order of their binary
// count, mapped through `h`: each view's protection, or "-" and the error.
std::string every_view_access(HANDLE h) {
    // The order of this array fixes the order of the 32 words in the output, since bit b of the
    // counter stands for bits[b]. Reordering it would move results to other columns of the
    // expected table.
    const DWORD bits[] = {FILE_MAP_COPY, FILE_MAP_WRITE, FILE_MAP_READ, SECTION_MAP_EXECUTE, FILE_MAP_EXECUTE};
    std::string outcome;
    for (unsigned combination = 0; combination < 32; ++combination) {
        DWORD access = 0;
        // Shifting binds tighter than the bitwise and, so this tests bit b of the counter.
        // Combination 5, binary 00101, picks bits[0] and bits[2], which is FILE_MAP_COPY |
        // FILE_MAP_READ; combination 0 asks for no access at all.
        for (unsigned b = 0; b < 5; ++b) access |= (combination >> b & 1) != 0 ? bits[b] : 0;
        // Calls MapViewOfFile directly and unmaps below, so that no more than one of these 32
        // views exists at a time and none is entered in case_views. The last error is read only on
        // failure, so it need not be set to 0 first.
        char* v = static_cast<char*>(MapViewOfFile(h, access, 0, 0, 0));
        outcome += combination == 0 ? "" : " ";
        outcome += v != nullptr ? protection_of(v) : "-" + std::to_string(GetLastError());
        if (v != nullptr) UnmapViewOfFile(v);
    }
    return outcome;
}

struct Case {
    // Printed before the colon on the row's line, so it is what ties a line to its place in the
    // expected table.
    std::string id;
    // Does the calls and returns the text after the colon. It runs only when main reaches the row;
    // whatever it left in case_handles and case_views is released after the line is printed.
    std::function<std::string()> run;
};

// A value of flags, with the words the table uses for it.
struct Named {
    // Points at a string literal. The lambdas below copy a Named by value, which copies just this
    // pointer, so the text must live as long as the program.
    const char* what;
    DWORD value;
};

// The section protections.
const Named protections[] = {
    {"READONLY", PAGE_READONLY},
    {"READWRITE", PAGE_READWRITE},
    {"WRITECOPY", PAGE_WRITECOPY},
    {"EXECUTE_READ", PAGE_EXECUTE_READ},
    {"EXECUTE_READWRITE", PAGE_EXECUTE_READWRITE},
    {"EXECUTE_WRITECOPY", PAGE_EXECUTE_WRITECOPY},
};

// The name of the region of protection `p` that the holder process makes.
std::string held_name(const Named& p) { return name(std::string("held-") + p.what); }

// The handles a case of a section of each protection maps through: the
// creator's, and one opened with each of these access values, generic
// rights among them. (The handles that CreateFileMappingA returns for the
// existing name, asked for each protection, are rows of their own.)
struct HandleKind {
    const char* what;
    // Takes the region's name and the protection it was made with. Only the made-handle entry uses
    // the protection; the others open by name and ignore it.
    std::function<HANDLE(const std::string&, DWORD)> get;
};
// Each entry adds one row for each section protection, and its `what` becomes part of both the
// row's id and the region's name. The region must already exist when `get` runs, or the entries
// that open it give null.
const HandleKind handle_kinds[] = {
    {"made-handle", [](const std::string& n, DWORD protect) { return make(n, 4096, protect); }},
    {"read-handle", [](const std::string& n, DWORD) { return open_named(n, FILE_MAP_READ); }},
    {"write-handle", [](const std::string& n, DWORD) { return open_named(n, FILE_MAP_WRITE); }},
    {"copy-handle", [](const std::string& n, DWORD) { return open_named(n, FILE_MAP_COPY); }},
    {"read-execute-handle",
     [](const std::string& n, DWORD) { return open_named(n, FILE_MAP_READ | FILE_MAP_EXECUTE); }},
    {"read-map-execute-handle",
     [](const std::string& n, DWORD) { return open_named(n, FILE_MAP_READ | SECTION_MAP_EXECUTE); }},
    {"write-map-execute-handle",
     [](const std::string& n, DWORD) { return open_named(n, FILE_MAP_WRITE | SECTION_MAP_EXECUTE); }},
    {"all-access-handle", [](const std::string& n, DWORD) { return open_named(n); }},
    {"generic-read-handle", [](const std::string& n, DWORD) { return open_named(n, GENERIC_READ); }},
    {"generic-write-handle", [](const std::string& n, DWORD) { return open_named(n, GENERIC_WRITE); }},
    {"generic-execute-handle", [](const std::string& n, DWORD) { return open_named(n, GENERIC_EXECUTE); }},
    {"generic-all-handle", [](const std::string& n, DWORD) { return open_named(n, GENERIC_ALL); }},
    {"generic-read-write-handle",
     [](const std::string& n, DWORD) { return open_named(n, GENERIC_READ | GENERIC_WRITE); }},
    {"generic-read-map-write-handle",
     [](const std::string& n, DWORD) { return open_named(n, GENERIC_READ | FILE_MAP_WRITE); }},
};

// Generic and specific rights asked for together, by a process that does
// not hold the region yet: each gives its rights.
const Named mixed_access[] = {
    {"generic-read-write", GENERIC_READ | GENERIC_WRITE},
    {"generic-read-map-write", GENERIC_READ | FILE_MAP_WRITE},
    {"generic-write-map-read", GENERIC_WRITE | FILE_MAP_READ},
};

// For each protection, every view access value: through each kind of
// handle, and through the handle that CreateFileMappingA of the existing
// name returns when asked for each protection; then each protection's
// region made by another process (the holder) and opened here with every
// right, and what it holds.
std::vector<Case> protection_cases() {
    // Only builds the list: no region is made or opened until a row runs. The rows come out in the
    // order they are pushed, which is the order main prints them in.
    std::vector<Case> rows;
    for (const Named& p : protections) {
        for (const HandleKind& kind : handle_kinds) {
            const std::string id = std::string("protection.") + p.what + "." + kind.what;
            // `p` is copied into the lambda, while `kind` is held by reference. That reference
            // outlives the loop because it names an element of the array handle_kinds, which lasts
            // for the whole program; a reference to a local copy would dangle by the time the row
            // runs.
            rows.push_back({id, [p, &kind] {
                                const std::string n = name(std::string("every-") + p.what + "-" + kind.what);
                                // This handle stays open through case_handles, which keeps the
                                // name alive while the second handle is obtained from it.
                                HANDLE made = make(n, 4096, p.value);
                                // For made-handle this is a second create of the name just made,
                                // with the same protection; for the other kinds it is an open with
                                // the kind's access value.
                                HANDLE h = kind.get(n, p.value);
                                if (made == nullptr || h == nullptr) return got(h, "handle");
                                return every_view_access(h);
                            }});
        }
        // Pairs each protection a region is made with against each one asked for later, the same
        // one included: 6 times 6, or 36 rows.
        for (const Named& asked : protections) {
            const std::string id = std::string("protection.") + p.what + ".existing-as-" + asked.what;
            rows.push_back({id, [p, asked] {
                                const std::string n = name(std::string("existing-") + p.what + "-" + asked.what);
                                HANDLE made = make(n, 4096, p.value);
                                // The name exists by now, so this create returns a handle to the
                                // region made with p.value. The asked protection is what differs
                                // between the rows.
                                HANDLE h = make(n, 4096, asked.value);
                                if (made == nullptr || h == nullptr) return got(h, "handle");
                                // Taken before every_view_access, whose mapping calls can replace
                                // the last error. 183 here confirms that the create met the
                                // existing region and did not make a new one.
                                const std::string made_as = std::to_string(GetLastError());
                                return made_as + ": " + every_view_access(h);
                            }});
        }
    }
    // These rows need a second process started as "conformance hold" that has printed "ready" and
    // still holds its regions. Without it the opens below find no name.
    for (const Named& p : protections) {
        rows.push_back({std::string("two-process.") + p.what, [p] {
                            HANDLE h = open_named(held_name(p));
                            // Saved before map runs, because map sets the last error to 0.
                            const std::string opened = got(h, "handle");
                            if (h == nullptr) return opened;
                            char* v = map(h, FILE_MAP_READ);
                            // The view is read as a C string. Where the holder could not write its
                            // text, the region still has its initial zero bytes, so the row shows
                            // an empty string between the quotes.
                            const std::string reads =
                                v != nullptr ? std::string(" reads '") + v + "'" : " no read view";
                            return opened + reads + ", " + every_view_access(h);
                        }});
    }
    // The READWRITE region another process made, met by a create of its name here,
    // asked for each protection: the handle has the rights of the
    // protection asked for, within the region's own.
    for (const Named& asked : protections) {
        rows.push_back({std::string("two-process.create-existing-as-") + asked.what, [asked] {
                            // protections[1] is the READWRITE entry, so this row and the
                            // mixed-access rows below depend on the order of that array. The
                            // holder made the region under the name that held_name builds from it.
                            HANDLE h = make(held_name(protections[1]), 4096, asked.value);
                            if (h == nullptr) return got(h, "handle");
                            // Tells whether the holder's region was met. With no holder running,
                            // the create would succeed all the same by making a fresh region here,
                            // and the number would be 0 in place of 183.
                            const std::string made_as = std::to_string(GetLastError());
                            return made_as + ": " + every_view_access(h);
                        }});
    }
    for (const Named& access : mixed_access) {
        rows.push_back({std::string("two-process.open-") + access.what, [access] {
                            // The handle comes from a single open with the mixed access value, and
                            // this process has no other handle to the region during the row, as
                            // release_case has closed those of earlier rows.
                            HANDLE h = open_named(held_name(protections[1]), access.value);
                            if (h == nullptr) return got(h, "handle");
                            return every_view_access(h);
                        }});
    }
    // A view covers exactly the region another process made: its pages end
    // at the region's last page.
    rows.push_back({"two-process.view-extent", [] {
                        // 5000 bytes need two pages of 4096 bytes, so the last page of the region
                        // ends at byte 8192 and not at byte 5000. If the open fails, map gets null
                        // and the row reports that.
                        char* v = map(open_named(name("held-5000-bytes")));
                        return got(v, "view") + (v != nullptr ? " reaching " + extent_of(v) : "");
                    }});
    return rows;
}

// Pads the common prefix with `c` until the whole name has `length` characters. The length must
// not be smaller than the prefix: the subtraction is unsigned and would wrap to a huge count. A
// name of 259 characters fills 260 with its terminating null, which equals MAX_PATH; 260
// characters go one past it.
std::string name_of_length(std::size_t length, char c = 'n') {
    std::string n = name("");
    n += std::string(length - n.size(), c);
    return n;
}

const std::vector<Case> cases = {
    // ---- Lifetime and sharing --------------------------------------------
    {"lifetime.create-new", [] { return make_once(name("new")); }},
    {"lifetime.create-existing",
     [] {
         // The returned handle is not used, but make has recorded it, so the region and its name
         // stay alive until the row has been printed.
         make(name("exists"));
         // Asks for 8192 bytes where the region has 4096, so the row also shows that a different
         // size does not turn the create into a failure or a new region.
         HANDLE b = make(name("exists"), 8192);
         const std::string outcome = got(b, "handle");
         return outcome;
     }},
    {"lifetime.open-existing",
     [] {
         make(name("open"));
         HANDLE b = open_named(name("open"));
         const std::string outcome = got(b, "handle");
         return outcome;
     }},
    {"lifetime.open-missing", [] { return got(open_named(name("missing")), "handle"); }},
    {"lifetime.new-is-zero", [] { return new_view(name("zero"), 65536); }},
    {"lifetime.views-share-bytes",
     [] {
         HANDLE a = make(name("share"));
         HANDLE b = open_named(name("share"));
         char* va = map(a);
         char* vb = map(b);
         if (va == nullptr || vb == nullptr) return std::string("no view");
         // Written through one view after both are mapped, then read through the other. The two
         // views come from different handles, one created and one opened, so the text can arrive
         // only if both name the same memory.
         std::strcpy(va, "through a");
         const std::string outcome = got(vb, "view") + " reads '" + vb + "'";
         return outcome;
     }},
    {"lifetime.existing-keeps-size-and-bytes",
     [] {
         HANDLE a = make(name("keeps"), 4096);
         char* va = map(a);
         // 4095 is the last index of the 4096-byte region. The second create asks for 65536 bytes,
         // and finding 'k' through its view shows that the old bytes were kept.
         if (va != nullptr) va[4095] = 'k';
         HANDLE b = make(name("keeps"), 65536);
         char* vb = map(b);
         const std::string outcome = got(vb, "view") + " last byte '" + (vb != nullptr ? vb[4095] : '?') + "'";
         return outcome;
     }},
    {"lifetime.view-outlives-handle",
     [] {
         HANDLE h = make(name("outlives"));
         char* v = map(h);
         if (v == nullptr) return std::string("no view");
         std::strcpy(v, "kept");
         // From here only the view refers to the region. The text is read back before the name is
         // tried again, so the two answers, whether the memory lives and whether the name does,
         // are gathered separately.
         CloseHandle(h);
         const std::string reads = std::string(" reads '") + v + "'";
         const std::string reopened = got(open_named(name("outlives")), "handle");
         return "view" + reads + ", name then: " + reopened;
     }},
    {"lifetime.name-lives-with-any-handle",
     [] {
         HANDLE a = make(name("any"));
         HANDLE b = open_named(name("any"));
         // The creator's handle goes first, leaving only the opened one. The next open shows
         // whether the name depends on the creator or on any open handle.
         CloseHandle(a);
         HANDLE c = open_named(name("any"));
         const std::string outcome = got(c, "handle");
         CloseHandle(c);
         CloseHandle(b);
         // Both remaining handles are closed by now, so this open asks for a name that has no
         // handle left.
         return outcome + ", after the last: " + got(open_named(name("any")), "handle");
     }},
    {"lifetime.names-are-case-sensitive",
     [] {
         make(name("Case"));
         const std::string outcome = got(open_named(name("case")), "handle");
         return outcome;
     }},
    {"lifetime.escapes-are-not-names",
     [] {
         // "%41" is the percent escape for "A". If names were decoded somewhere on the way, the
         // open below would find this region; the row shows whether the two are kept apart.
         make(name("A"));
         const std::string outcome = got(open_named(name("%41")), "handle");
         return outcome;
     }},

    // ---- Bogus handles and views -----------------------------------------
    {"bogus.map-null-handle", [] { return got(map(nullptr), "view"); }},
    {"bogus.map-forged-handle", [] { return got(map(reinterpret_cast<HANDLE>(0x7ff0)), "view"); }},
    {"bogus.map-closed-handle",
     [] {
         HANDLE h = make(name("closed"));
         CloseHandle(h);
         return got(map(h), "view");
     }},
    {"bogus.unmap-not-a-view",
     [] {
         // Heap memory: an address in the program's own image would be
         // the view of the image itself.
         std::vector<char> not_a_view(16);
         SetLastError(0);
         return got(UnmapViewOfFile(not_a_view.data()));
     }},
    {"bogus.unmap-twice",
     [] {
         HANDLE h = make(name("unmap2"));
         char* v = map(h);
         UnmapViewOfFile(v);
         // Set after the first unmap, so the number in the row belongs to the second one. The
         // close-twice row below places it after the first close for the same reason.
         SetLastError(0);
         const std::string outcome = got(UnmapViewOfFile(v));
         return outcome;
     }},
    {"bogus.close-null",
     [] {
         SetLastError(0);
         return got(CloseHandle(nullptr));
     }},
    {"bogus.close-forged",
     [] {
         SetLastError(0);
         return got(CloseHandle(reinterpret_cast<HANDLE>(0x7ff0)));
     }},
    {"bogus.close-twice",
     [] {
         HANDLE h = make(name("close2"));
         CloseHandle(h);
         SetLastError(0);
         return got(CloseHandle(h));
     }},
    {"bogus.close-current-process",
     [] {
         SetLastError(0);
         // INVALID_HANDLE_VALUE is -1, the same value as the pseudo-handle GetCurrentProcess
         // returns, so this asks to close the current process's pseudo-handle.
         return got(CloseHandle(INVALID_HANDLE_VALUE));
     }},

    // ---- Sizes --------------------------------------------------------------
    {"size.zero", [] { return make_once(name("size0"), 0); }},
    {"size.one", [] { return new_view(name("size1"), 1); }},
    {"size.not-a-page-multiple", [] { return new_view(name("size4097"), 4097); }},
    {"size.above-4-gib",
     // 2^63 bytes and more: no target can make it.
     [] {
         SetLastError(0);
         // The high half counts units of 4 GiB: 0x80000000 times 2^32 is 2^63. Called directly
         // because make can pass only the low half.
         return got(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0x80000000, 0, nullptr),
                    "handle");
     }},
    {"size.existing-asked-above-4-gib",
     // An existing region keeps its size whatever size a create asks for,
     // here one that needs the high half; nothing of that size is made.
     [] {
         HANDLE a = make(name("asked"), 4096);
         char* va = map(a);
         if (va != nullptr) va[4095] = 'k';
         SetLastError(0);
         // High half 1 and low half 4096 ask for 4294971392 bytes. The low half alone equals the
         // region's real size, so the high half is what makes the request differ.
         HANDLE b =
             kept(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 1, 4096, name("asked").c_str()));
         // Saved before map(b), which would otherwise set the last error to 0 and lose what the
         // create reported.
         const std::string outcome = got(b, "handle");
         char* vb = map(b);
         return outcome + ", " + got(vb, "view") + " last byte '" + (vb != nullptr ? vb[4095] : '?') + "'";
     }},
    {"size.4-gib-view",
     [] {
         // A fixed text with no call behind it, so the row has the same line on every target.
         return std::string(
             "not run: a 32-bit process cannot map 4 GiB, and on Linux the region "
             "would be reserved in RAM");
     }},

    // ---- Names --------------------------------------------------------------
    {"name.259-characters", [] { return make_once(name_of_length(259)); }},
    {"name.260-characters", [] { return make_once(name_of_length(260)); }},
    {"name.259-characters-outside-ascii", [] { return make_once(name_of_length(259, '\xe9')); }},
    {"name.long-names-stay-distinct",
     [] {
         std::string a = name_of_length(259, '\xe9');
         std::string b = a;
         b[258] = '\xea';
         make(a);
         const std::string outcome = got(open_named(b), "handle");
         return outcome;
     }},
    {"name.local-prefix-is-the-bare-name",
     [] {
         make("Local\\" + name("local"));
         const std::string bare = got(open_named(name("local")), "handle");
         make(name("local2"));
         const std::string prefixed = got(open_named("Local\\" + name("local2")), "handle");
         return "bare: " + bare + ", prefixed: " + prefixed;
     }},
    {"name.backslash-inside", [] { return make_once(name("a\\b")); }},
    {"name.backslash-leading", [] { return make_once("\\" + name("lead")); }},
    // Names that look like a directory's links or like marks of a file's:
    // each a region of its own, reached again by its name.
    {"name.dots-and-a-leading-hyphen-are-names",
     [] {
         std::string outcome;
         char mark = 'a';
         for (const std::string& n : {std::string("."), std::string(".."), "-" + name("dash")}) {
             char* made = map(make(n));
             const std::string was = got(made, "view");
             if (made != nullptr) *made = mark;
             char* again = map(open_named(n));
             outcome += (outcome.empty() ? "" : ", ") + was + " ";
             outcome += again != nullptr ? std::string("reads '") + *again + "'" : got(again, "view");
             ++mark;
         }
         return outcome;
     }},
    {"name.local-prefixes-are-one-namespace",
     [] {
         make("Local\\Local\\" + name("twice"));
         return got(open_named(name("twice")), "handle");
     }},
    {"name.global-without-its-backslash-is-a-name",
     [] {
         const std::string made = make_once("Global" + name("counter"));
         return made + ", " + got(open_named("Global" + name("counter")), "handle");
     }},
    {"name.empty-makes-an-unnamed-region",
     [] {
         HANDLE h = make("");
         char* v = map(h);
         const std::string outcome = got(v, "view");
         return outcome;
     }},
    {"name.empty-open", [] { return got(open_named(""), "handle"); }},
    {"name.null-makes-an-unnamed-region",
     [] {
         SetLastError(0);
         HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
         const std::string made = got(h, "handle");
         char* v = map(h);
         const std::string outcome = made + ", " + got(v, "view") + (v != nullptr ? " " + all_zero(v, 4096) : "");
         return outcome;
     }},
    {"name.null-open",
     [] {
         SetLastError(0);
         return got(OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, nullptr), "handle");
     }},

    // ---- Access -------------------------------------------------------------
    {"access.read-handle-read-view",
     [] {
         HANDLE a = make(name("ro"));
         char* va = map(a);
         // Written through the creator's full-access view, since the handle under test is opened
         // for reading only.
         if (va != nullptr) std::strcpy(va, "shared");
         HANDLE r = open_named(name("ro"), FILE_MAP_READ);
         const std::string opened = got(r, "handle");
         char* v = map(r, FILE_MAP_READ);
         const std::string outcome =
             opened + ", " + got(v, "view") + (v != nullptr ? std::string(" reads '") + v + "'" : "");
         return outcome;
     }},
    {"access.read-handle-write-view",
     [] {
         make(name("ro-w"));
         HANDLE r = open_named(name("ro-w"), FILE_MAP_READ);
         // Two attempts through the same read-only handle. The first asks for write access alone,
         // the second for FILE_MAP_ALL_ACCESS, which includes it; each outcome is saved before the
         // next map sets the last error to 0.
         const std::string write = got(map(r, FILE_MAP_WRITE), "view");
         const std::string all = got(map(r, FILE_MAP_ALL_ACCESS), "view");
         return "write: " + write + ", all: " + all;
     }},
    {"access.write-handle-write-view",
     [] {
         HANDLE a = make(name("rw"));
         char* va = map(a);
         HANDLE w = open_named(name("rw"), FILE_MAP_WRITE);
         const std::string opened = got(w, "handle");
         char* v = map(w, FILE_MAP_WRITE);
         const std::string viewed = got(v, "view");
         // Written after the outcome was taken, then read back through the creator's view `va`, so
         // the row shows that the write reached the shared memory and not just this view.
         if (v != nullptr) std::strcpy(v, "written");
         const std::string outcome =
             opened + ", " + viewed + (va != nullptr ? std::string(", the other view reads '") + va + "'" : "");
         return outcome;
     }},
    {"access.read-handle-copy-view",
     [] {
         HANDLE a = make(name("ro-c"));
         char* va = map(a);
         if (va != nullptr) std::strcpy(va, "shared");
         HANDLE r = open_named(name("ro-c"), FILE_MAP_READ);
         char* v = map(r, FILE_MAP_COPY);
         const std::string viewed = got(v, "view");
         if (v == nullptr || va == nullptr) return viewed;
         // Read before the write below, so the text shows what the copy view started with:
         // "shared" from the other view.
         const std::string seen = std::string(" reads '") + v + "'";
         // Writes to the private copy of the page. `va` is read afterwards, and "shared" there
         // shows that the write stayed in this view.
         std::strcpy(v, "mine");
         return viewed + seen + ", writes 'mine', the shared view keeps '" + va + "'";
     }},
    {"access.write-handle-read-view",
     [] {
         make(name("wo"));
         HANDLE w = open_named(name("wo"), FILE_MAP_WRITE);
         char* v = map(w, FILE_MAP_READ);
         const std::string outcome = got(v, "view");
         return outcome;
     }},
    {"access.read-only-region",
     [] {
         // Nothing can have been written to this new region, so its read view is checked for zero
         // bytes, while the write view is asked for to see how the section's own protection
         // answers.
         HANDLE h = make(name("readonly"), 4096, PAGE_READONLY);
         const std::string made = got(h, "handle");
         char* v = map(h, FILE_MAP_READ);
         const std::string read = got(v, "view") + (v != nullptr ? " " + all_zero(v, 4096) : "");
         const std::string write = got(map(h, FILE_MAP_WRITE), "view");
         return made + ", read: " + read + ", write: " + write;
     }},

    // ---- View access bits beyond the five -----------------------------------
    {"view.other-access-bits",
     [] {
         HANDLE h = make(name("other-bits"));
         std::string outcome;
         // Each value is joined with FILE_MAP_READ and tried twice, as a view's access and as an
         // open's access. The output labels it in decimal: 0x10 appears as 16 and 0x10000 as
         // 65536.
         for (const DWORD bits : {0x10u, 0x40u, 0x80u, 0x10000u, 0xF0000u, 0x20000000u, 0x80000000u}) {
             char* v = static_cast<char*>(MapViewOfFile(h, bits | FILE_MAP_READ, 0, 0, 0));
             HANDLE o = kept(OpenFileMappingA(bits | FILE_MAP_READ, FALSE, name("other-bits").c_str()));
             outcome += (outcome.empty() ? "" : ", ") + std::to_string(bits) + ": view " +
                        (v != nullptr ? protection_of(v) : "-" + std::to_string(GetLastError())) + ", " +
                        got(o, "handle");
             if (v != nullptr) UnmapViewOfFile(v);
         }
         return outcome;
     }},
    {"view.unmap-in-the-last-page",
     // Past the view's length but inside its last page; the view's pages
     // are gone from the page tables then.
     [] {
         HANDLE h = make(name("last-page"), 5000);
         char* v = map(h);
         if (v == nullptr) return got(v, "view");
         // The region has 5000 bytes, and its second page covers bytes 4096 to 8191, so 6000 lies
         // past the requested size but still inside a mapped page.
         const std::string first = got(UnmapViewOfFile(v + 6000));
         // Measured between the two unmaps, so it shows the state that the first one left behind.
         const std::string pages = extent_of(v);
         SetLastError(0);
         return "+6000 " + first + ", the pages then " + pages + ", again " + got(UnmapViewOfFile(v));
     }},
    {"view.copy-and-write-is-shared",
     [] {
         HANDLE h = make(name("copy-write"));
         // Asks for copy and write access in one view. Its text is looked for through a second,
         // read-only view: it would be missing there if the first view were copy-on-write.
         char* both = map(h, FILE_MAP_COPY | FILE_MAP_WRITE);
         char* other = map(h, FILE_MAP_READ);
         if (both == nullptr || other == nullptr) return got(both, "view") + ", " + got(other, "view");
         std::strcpy(both, "seen");
         return std::string("the other view reads '") + other + "'";
     }},
    {"view.unmap-inside",
     [] {
         HANDLE h = make(name("inside"), 3 * 4096);
         std::string outcome;
         // The region is three pages, 12288 bytes. The offsets are one inside the first page, the
         // start of the second, one inside the second, and 12287, the last byte.
         for (const int inside : {100, 4096, 4196, 3 * 4096 - 1}) {
             // A fresh view for each offset, since the one before may be gone after its first
             // unmap.
             char* v = map(h);
             if (v == nullptr) return got(v, "view");
             const BOOL first = UnmapViewOfFile(v + inside);
             // Unmapping by the real base tells what the first call did: "TRUE then FALSE" means
             // that the inner address had already removed the whole view.
             const BOOL again = UnmapViewOfFile(v);
             outcome += (outcome.empty() ? "+" : ", +") + std::to_string(inside) + (first ? " TRUE" : " FALSE") +
                        (again ? " then TRUE" : " then FALSE");
         }
         return outcome;
     }},

    // ---- Section protections and attributes ----------------------------------
    {"section.protections",
     [] {
         const Named values[] = {
             {"0", 0},
             {"NOACCESS", PAGE_NOACCESS},
             {"READONLY", PAGE_READONLY},
             {"READWRITE", PAGE_READWRITE},
             {"WRITECOPY", PAGE_WRITECOPY},
             {"EXECUTE", PAGE_EXECUTE},
             {"EXECUTE_READ", PAGE_EXECUTE_READ},
             {"EXECUTE_READWRITE", PAGE_EXECUTE_READWRITE},
             {"EXECUTE_WRITECOPY", PAGE_EXECUTE_WRITECOPY},
             {"READONLY|READWRITE", PAGE_READONLY | PAGE_READWRITE},
             {"READWRITE|EXECUTE_READWRITE", PAGE_READWRITE | PAGE_EXECUTE_READWRITE},
             {"READWRITE|GUARD", PAGE_READWRITE | PAGE_GUARD},
             {"READWRITE|NOCACHE", PAGE_READWRITE | PAGE_NOCACHE},
             {"READWRITE|WRITECOMBINE", PAGE_READWRITE | PAGE_WRITECOMBINE},
             {"READONLY|SEC_RESERVE", PAGE_READONLY | SEC_RESERVE},
             {"EXECUTE_READ|SEC_COMMIT|SEC_NOCACHE", PAGE_EXECUTE_READ | SEC_COMMIT | SEC_NOCACHE},
             {"WRITECOPY|SEC_IMAGE", PAGE_WRITECOPY | SEC_IMAGE},
         };
         std::string outcome;
         for (const Named& p : values) {
             SetLastError(0);
             // The name is null, so each value makes a region of its own and none can meet one
             // left by the value before. The size and the other arguments stay the same, leaving
             // the protection as the only difference.
             HANDLE h = kept(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, p.value, 0, 4096, nullptr));
             outcome += (outcome.empty() ? "" : ", ") + std::string(p.what) + ": " + got(h, "handle");
         }
         return outcome;
     }},
    {"section.attributes",
     [] {
         const Named attributes[] = {
             {"COMMIT", SEC_COMMIT},
             {"RESERVE", SEC_RESERVE},
             {"NOCACHE", SEC_NOCACHE},
             {"WRITECOMBINE", SEC_WRITECOMBINE},
             {"IMAGE", SEC_IMAGE},
             {"COMMIT|NOCACHE", SEC_COMMIT | SEC_NOCACHE},
             {"COMMIT|WRITECOMBINE", SEC_COMMIT | SEC_WRITECOMBINE},
             {"COMMIT|NOCACHE|WRITECOMBINE", SEC_COMMIT | SEC_NOCACHE | SEC_WRITECOMBINE},
             {"RESERVE|NOCACHE", SEC_RESERVE | SEC_NOCACHE},
             {"RESERVE|WRITECOMBINE", SEC_RESERVE | SEC_WRITECOMBINE},
             {"RESERVE|NOCACHE|WRITECOMBINE", SEC_RESERVE | SEC_NOCACHE | SEC_WRITECOMBINE},
             {"COMMIT|RESERVE", SEC_COMMIT | SEC_RESERVE},
             {"NOCACHE|WRITECOMBINE", SEC_NOCACHE | SEC_WRITECOMBINE},
             {"IMAGE|COMMIT", SEC_IMAGE | SEC_COMMIT},
             {"IMAGE|RESERVE", SEC_IMAGE | SEC_RESERVE},
             {"IMAGE|NOCACHE", SEC_IMAGE | SEC_NOCACHE},
         };
         std::string outcome;
         for (const Named& a : attributes) {
             // 1 MiB, and two views of it at distinct addresses that see each other's writes.
             HANDLE h =
                 kept(CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | a.value, 0, 1 << 20, nullptr));
             std::string result = got(h, "handle");
             if (h != nullptr) {
                 char* one = map(h);
                 char* two = map(h);
                 // The order in this condition matters. The null checks come first, so strcpy and
                 // strcmp run only on real views, and the comma makes the write through `one`
                 // happen before the comparison through `two`. The offset 1 << 19 is 524288, the
                 // middle of the 1 MiB region.
                 const bool shared = one != nullptr && two != nullptr && one != two &&
                                     (std::strcpy(one + (1 << 19), "both"), std::strcmp(two + (1 << 19), "both") == 0);
                 // Replaces the handle's outcome, which stays in the row only when the create
                 // failed.
                 result = shared ? "two views" : "views " + got(one, "view") + " " + got(two, "view");
             }
             outcome += (outcome.empty() ? "" : ", ") + std::string(a.what) + ": " + result;
         }
         return outcome;
     }},

    // ---- Views with an offset and a length --------------------------------
    {"view.offset-at-the-granularity",
     [] {
         // 131072 is twice 65536, the allocation granularity that view offsets must be a multiple
         // of, so the second view starts exactly halfway.
         HANDLE h = make(name("offset"), 131072);
         char* whole = map(h);
         char* part = map(h, FILE_MAP_ALL_ACCESS, 65536);
         const std::string outcome = got(part, "view");
         // Byte 0 of the partial view is byte 65536 of the region. Reading 'o' at that index of
         // the whole view shows that the offset was applied.
         if (whole != nullptr && part != nullptr) part[0] = 'o';
         const std::string seen =
             whole != nullptr ? std::string(" byte 65536 of the whole '") + whole[65536] + "'" : "";
         return outcome + seen;
     }},
    {"view.offset-off-the-granularity",
     [] {
         HANDLE h = make(name("offset4k"), 131072);
         // 4096 is a multiple of the page size but not of the 64 KiB granularity, which separates
         // the two rules.
         const std::string outcome = got(map(h, FILE_MAP_ALL_ACCESS, 4096), "view");
         return outcome;
     }},
    {"view.offset-and-length",
     [] {
         HANDLE h = make(name("length"), 131072);
         char* part = map(h, FILE_MAP_ALL_ACCESS, 65536, 1000);
         const std::string outcome = got(part, "view") + (part != nullptr ? " " + all_zero(part, 1000) : "");
         return outcome;
     }},
    {"view.length-past-the-end",
     [] {
         HANDLE h = make(name("past"), 65536);
         // One byte more than the region holds, the smallest length that is too long.
         const std::string outcome = got(map(h, FILE_MAP_ALL_ACCESS, 0, 65537), "view");
         return outcome;
     }},
    {"view.length-wraps-past-the-end",
     // The largest length a process can ask for, at an offset: where SIZE_T
     // is 64 bits, offset plus length wraps around to a small number.
     [] {
         HANDLE h = make(name("wraps"), 131072);
         // With a 64-bit SIZE_T the length is 2^64 - 1, and adding 65536 wraps to 65535, which is
         // less than the region's 131072 bytes. A check of the sum alone would let it through;
         // comparing the length with what remains after the offset does not.
         const std::string outcome = got(map(h, FILE_MAP_ALL_ACCESS, 65536, ~SIZE_T{0}), "view");
         return outcome;
     }},
    {"view.offset-in-the-high-half",
     // Offsets of 4 GiB and 4 GiB + 64 KiB: past the end of the region, not
     // its first bytes or its second 64 KiB, as their low halves alone are.
     [] {
         HANDLE h = make(name("high"), 131072);
         std::string outcome;
         for (const DWORD low : {DWORD{0}, DWORD{65536}}) {
             SetLastError(0);
             // Called directly with 1 as the high half of the offset, which map fixes at 0. So the
             // steps map would do, setting the last error to 0 and recording the view, are
             // repeated here.
             void* v = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 1, low, 0);
             if (v != nullptr) case_views.push_back(v);
             outcome += (outcome.empty() ? "+" : ", +") + std::to_string(low) + ": " + got(v, "view");
         }
         return outcome;
     }},
    {"view.offset-past-the-end",
     [] {
         HANDLE h = make(name("past2"), 65536);
         // Twice the region's size and a multiple of the granularity, so alignment cannot be the
         // cause of a refusal.
         const std::string outcome = got(map(h, FILE_MAP_ALL_ACCESS, 131072), "view");
         return outcome;
     }},

    {"view.copy-on-write",
     [] {
         HANDLE h = make(name("copy"));
         char* shared = map(h);
         char* copy = map(h, FILE_MAP_COPY);
         const std::string outcome = got(copy, "view");
         if (shared == nullptr || copy == nullptr) return outcome;
         // Written after the copy view is mapped but before that view has been written to, so its
         // page is still the shared one and the text is visible through it. Swapping this with the
         // write to `copy` would test something else.
         std::strcpy(shared, "before");
         const std::string seen = std::string(" sees '") + copy + "'";
         std::strcpy(copy, "mine");
         // This local string hides the function of the same name for the rest of the lambda.
         const std::string kept = std::string(", the shared view keeps '") + shared + "'";
         return outcome + seen + kept;
     }},

    // ---- Many handles and views in one process ----------------------------
    {"tables.200-handles-and-200-views",
     [] {
         HANDLE first = make(name("many"));
         std::vector<HANDLE> handles;
         std::vector<char*> views;
         // Each round opens one more handle and maps one more view without releasing any, so that
         // 200 of each are held at once besides the first handle. A failure ends the row early
         // with the index reached, which shows where a limit lies.
         for (int i = 0; i < 200; ++i) {
             HANDLE h = open_named(name("many"));
             if (h == nullptr) return "handle " + std::to_string(i) + ": " + got(h, "handle");
             handles.push_back(h);
             char* v = map(h);
             if (v == nullptr) return "view " + std::to_string(i) + ": " + got(v, "view");
             views.push_back(v);
         }
         for (char* v : views) UnmapViewOfFile(v);
         for (HANDLE h : handles) CloseHandle(h);
         CloseHandle(first);
         return std::string("200 handles, 200 views");
     }},

    // ---- What the targets do differently -----------------------------------
    {"differs.open-inheritable",
     [] {
         make(name("inherit"));
         SetLastError(0);
         // Called directly because open_named passes FALSE for the inherit argument, and TRUE is
         // what this row is about.
         HANDLE b = OpenFileMappingA(FILE_MAP_ALL_ACCESS, TRUE, name("inherit").c_str());
         const std::string outcome = got(b, "handle");
         return outcome;
     }},
    {"differs.global-prefix", [] { return make_once("Global\\" + name("global")); }},
};

}  // namespace

// "conformance hold": makes a region of each protection, writing into those
// it can, prints "ready", and holds them until the end of its input; the
// table's two-process rows open them.
int hold() {
    for (const Named& p : protections) {
        // The handle goes into case_handles through make, and release_case is not called until the
        // end, so each region stays alive while the other process works.
        HANDLE h = make(held_name(p), 4096, p.value);
        if (h == nullptr) {
            std::printf("failed: %s %s\n", p.what, got(h, "handle").c_str());
            return 2;
        }
        SetLastError(0);
        // Asks for a write view and skips the text if the region's protection does not allow one;
        // that is not a failure of the holder. The view can be unmapped at once, because the open
        // handle keeps the bytes.
        if (char* v = static_cast<char*>(MapViewOfFile(h, FILE_MAP_WRITE, 0, 0, 0))) {
            std::strcpy(v, "from the holder");
            UnmapViewOfFile(v);
        }
    }
    if (make(name("held-5000-bytes"), 5000) == nullptr) {
        std::printf("failed: 5000 bytes %s\n", got(nullptr, "handle").c_str());
        return 2;
    }
    std::printf("ready\n");
    // When standard output is a pipe it is buffered, so without this flush a process waiting for
    // "ready" could wait forever while the loop below waits for input. The word is sent only after
    // all the regions exist.
    std::fflush(stdout);
    char line[64];
    // Lines are read and thrown away; only the end of input or a read error ends the loop. Closing
    // the holder's standard input is therefore how it is told to finish.
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
    }
    release_case();
    return 0;
}

// Returns 0 however the rows turn out, since a row only describes what happened; judging is left
// to the comparison of the printed lines. Only the holder has a failure code, 2, when it cannot
// make a region.
int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "hold") == 0) return hold();
    // A copy, because `cases` is const and the generated protection rows are appended to it.
    std::vector<Case> all = cases;
    for (Case& c : protection_cases()) all.push_back(std::move(c));
    for (const Case& c : all) {
        // The row's text is complete before printf is entered, so anything a case printed itself
        // would come before its own line.
        std::printf("%s: %s\n", c.id.c_str(), c.run().c_str());
        // Done after each row, so that names end with the row that made them and the number of
        // open handles and views does not grow over the table. The holder's regions stay, as its
        // own process has them open.
        release_case();
    }
    return 0;
}
