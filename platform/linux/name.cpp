// Region names and the files they are kept under.
//
// NAMES
//   A region name is what the caller passed, with every "Local\" prefix
//   taken off: the session namespace is the only one, and its "Local" is a
//   link to itself, so "Local\Local\x" is "x", as on Windows. A name of up to 259
//   characters is any bytes but a backslash; Windows' answers are given for
//   the rest (a leading backslash ERROR_BAD_PATHNAME, one inside the name
//   ERROR_PATH_NOT_FOUND, "Global\" ERROR_INVALID_PARAMETER: regions are
//   private to each user; an empty name ERROR_INVALID_NAME).
//
// FILE NAMES
//   The name of a region's directory in its place is a pure function of the
//   region's name, in one of two forms:
//     short  the name with every byte outside [A-Za-z0-9._-] written %XX
//            (upper-case hex), and so is a leading '-' and the whole of
//            "." and "..", when that fits a file name (NAME_MAX bytes);
//     long   otherwise "#" and a 128-bit digest of the name, 32 hex digits.
//            '#' is never the first byte of the short form, so the two never
//            meet, nor do '@', '+' and '-', which begin the place's own
//            names, nor "." and "..", a directory's links to itself and its
//            parent. Two names can share a digest, so the full name is kept
//            in the data file, and a long-form region is joined only by the
//            name kept in it.
//   So no two names ever share a region.
//
// THE RECORD
//   Every region's data file holds the region's bytes from offset 0, then a
//   hole, then at the first multiple of 64 KiB at or past the region's size
//   its record: the name NUL-padded to 260 bytes, the region's size and its
//   section protection. No view reaches past the region's last byte but for
//   the rest of that byte's page, and no page is larger than 64 KiB, so no
//   view ever sees or changes the record: past the region's size a view
//   reads zeros, as on Windows. The file's size is the record's end; the
//   region's size and protection are read back from the record, which must
//   lie where that size puts it and hold the name looked for (a long-form
//   region is joined only by the name kept in it). A file emptied by a
//   same-user process reaching past the layer keeps nothing to map: it
//   reads as a region of no bytes, which no view can map.
#include "internal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <unistd.h>

namespace layer {
namespace {

// Where a region file keeps its record: past the last page of any view.
constexpr off_t record_alignment = 65536;

// A 128-bit digest of `text`, as 32 hex digits: two independent 64-bit
// FNV-1a sums, each finished by a mixing step.
void digest(const char* text, char* out) {
    static const char hex[] = "0123456789abcdef";
    std::uint64_t sums[2] = {0xcbf29ce484222325ULL, 0x84222325cbf29ce4ULL};
    for (const char* p = text; *p != '\0'; ++p) {
        for (std::uint64_t& h : sums) h = (h ^ static_cast<unsigned char>(*p)) * 0x100000001b3ULL;
    }
    for (std::uint64_t h : sums) {
        h ^= h >> 30;
        h *= 0xbf58476d1ce4e5b9ULL;
        h ^= h >> 27;
        h *= 0x94d049bb133111ebULL;
        h ^= h >> 31;
        for (int i = 15; i >= 0; --i, h >>= 4) out[i] = hex[h & 15];
        out += 16;
    }
}

bool plain_byte(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

// A region file's record, as it is written and read. Its layout is the same
// on every machine, 32-bit or 64-bit, so that processes of either kind meet
// at one region: fixed-width fields, and a tail that makes its size a
// multiple of 8 whatever alignment the machine gives a 64-bit integer.
struct Record {
    std::int64_t size;                                // the region's own size
    std::uint32_t protection;                         // the section's PAGE_ value
    std::uint32_t unused;                             // zero
    char name[max_name_length];                       // NUL-padded
    char tail[(8 - (16 + max_name_length) % 8) % 8];  // zero
};
static_assert(sizeof(Record) == 16 + max_name_length + sizeof(Record::tail) && sizeof(Record) % 8 == 0,
              "a record has one layout on every machine");

Record record_for(const Name& name, off_t size, DWORD protection) {
    Record kept;
    std::memset(&kept, 0, sizeof kept);  // padding included: the file holds no stray bytes
    std::memcpy(kept.name, name.text, std::strlen(name.text));
    kept.size = size;
    kept.protection = protection;
    return kept;
}

// Where the record of a region of `size` bytes lies, and where it ends (the
// file's size); false if that is past what a file offset can hold.
bool record_at(off_t size, off_t* at, off_t* end) {
    off_t rounded = 0;
    if (size < 0 || __builtin_add_overflow(size, record_alignment - 1, &rounded)) return false;
    *at = rounded / record_alignment * record_alignment;
    return !__builtin_add_overflow(*at, static_cast<off_t>(sizeof(Record)), end);
}

// The error a name gets that the layer refuses (asked of the name once a
// "Local\" prefix is taken off), or ERROR_SUCCESS.
DWORD refusal(const char* name) {
    if (std::strncmp(name, "Global\\", 7) == 0) return ERROR_INVALID_PARAMETER;
    if (name[0] == '\\') return ERROR_BAD_PATHNAME;
    if (std::strchr(name, '\\') != nullptr) return ERROR_PATH_NOT_FOUND;
    if (name[0] == '\0') return ERROR_INVALID_NAME;
    return ERROR_SUCCESS;
}

// Whether the byte at `at` of `name` stands as it is in the short form: a
// plain byte, but for a leading '-' (the mark of a building a walk took) and
// the dots of "." and "..", which would name the place's own entries.
bool stands_as_is(const char* name, std::size_t at) {
    const auto c = static_cast<unsigned char>(name[at]);
    if (!plain_byte(c)) return false;
    if (at == 0 && c == '-') return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// Fills parsed->file and parsed->long_form for the accepted name `name`:
// its bytes, every one that does not stand as it is as "%" and two hex
// digits; or, where that would be too long, "#" and the name's digest.
void file_name_of(const char* name, Name* parsed) {
    static const char hex[] = "0123456789ABCDEF";
    std::size_t out_length = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        const bool plain = stands_as_is(name, static_cast<std::size_t>(p - name));
        if (out_length + (plain ? 1 : 3) > NAME_MAX) {
            parsed->long_form = true;
            break;
        }
        if (plain) {
            parsed->file[out_length++] = static_cast<char>(c);
        } else {
            parsed->file[out_length++] = '%';
            parsed->file[out_length++] = hex[c >> 4];
            parsed->file[out_length++] = hex[c & 15];
        }
    }
    if (parsed->long_form) {
        parsed->file[0] = '#';
        digest(name, parsed->file + 1);
        out_length = 33;
    }
    parsed->file[out_length] = '\0';
}

}  // namespace

bool parse_name(const char* name, Name* out) {
    if (std::strlen(name) >= max_name_length) {
        fail(ERROR_FILENAME_EXCED_RANGE);
        return false;
    }
    while (std::strncmp(name, "Local\\", 6) == 0) name += 6;
    if (const DWORD why = refusal(name); why != ERROR_SUCCESS) {
        fail(why);
        return false;
    }
    Name parsed;
    parsed.text = name;
    file_name_of(name, &parsed);
    *out = parsed;
    return true;
}

bool file_size_for(off_t size, off_t* file_size) {
    off_t at = 0;
    if (!record_at(size, &at, file_size)) {
        fail_errno(EFBIG);
        return false;
    }
    return true;
}

bool keep_record(int fd, const Name& name, off_t size, DWORD protection) {
    off_t at = 0;
    off_t end = 0;
    if (!record_at(size, &at, &end)) {
        fail_errno(EFBIG);
        return false;
    }
    const Record kept = record_for(name, size, protection);
    const ssize_t n = retry([&] { return pwrite(fd, &kept, sizeof kept, at); });
    if (n != static_cast<ssize_t>(sizeof kept)) {
        fail_errno(n < 0 ? errno : ENOSPC);
        return false;
    }
    return true;
}

bool made_for(int fd, const Name& name, off_t* size, DWORD* protection) {
    if (*size == 0) {
        *protection = PAGE_READWRITE;
        return true;  // emptied: nothing to map
    }
    Record kept{};
    ssize_t n = -1;
    if (*size >= static_cast<off_t>(sizeof kept)) {
        n = retry([&] { return pread(fd, &kept, sizeof kept, *size - static_cast<off_t>(sizeof kept)); });
        if (n < 0) {
            fail_errno(errno);
            return false;
        }
    }
    const Record wanted = record_for(name, 0, 0);  // compared for its name alone
    off_t at = 0;
    off_t end = 0;
    const bool whole = n == static_cast<ssize_t>(sizeof kept) && kept.size > 0 && record_at(kept.size, &at, &end) &&
                       end == *size && kept.unused == 0 && section_protection(kept.protection) != nullptr;
    if (!whole || std::memcmp(kept.name, wanted.name, sizeof kept.name) != 0) {
        fail(ERROR_INVALID_HANDLE);
        return false;
    }
    *size = kept.size;
    *protection = kept.protection;
    return true;
}

}  // namespace layer
