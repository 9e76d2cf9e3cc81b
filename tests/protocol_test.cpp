// The region protocol's layout, byte for byte, as PROTOCOL.md writes it
// down for its version: what a process of any build of that version finds
// when another made a region. A change to any of it without a new protocol
// number fails here, whatever else still passes.
#include "internal.h"
#include "kernel32.h"
#include "process.h"
#include "regions.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>

namespace {

using namespace testing_support;

std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// "TYPE MODE" of what `path` names, a link not followed: "dir 700".
std::string kind(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "missing";
    const char* type = S_ISDIR(st.st_mode)    ? "dir"
                       : S_ISREG(st.st_mode)  ? "file"
                       : S_ISFIFO(st.st_mode) ? "fifo"
                       : S_ISLNK(st.st_mode)  ? "link"
                                              : "other";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string(type) + " " + (S_ISLNK(st.st_mode) ? "" : mode);
}

std::uint64_t little_endian(const unsigned char* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
    return value;
}

TEST(Protocol, Version1IsLaidOutAsWritten) {
    ASSERT_EQ(layer::protocol_version, 1) << "a new protocol version: write its layout in PROTOCOL.md and here";
    const std::string name = unique_name("layout");
    constexpr DWORD size = 70000;  // past one 64 KiB boundary: the record lies at 131072
    HANDLE h = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_EXECUTE_READWRITE, 0, size, name.c_str());
    ASSERT_NE(h, nullptr);

    // The place: the user's, 0700, adopted, with its walk file.
    const std::string place = user_dir(geteuid());
    const std::string base = place.substr(place.rfind('/') + 1);
    const std::string fixed = "named-regions." + std::to_string(geteuid());
    EXPECT_TRUE(base == fixed || (base.size() == fixed.size() + 33 && base.rfind(fixed + ".", 0) == 0)) << base;
    EXPECT_EQ(kind(place), "dir 700");
    char target[16] = {};
    EXPECT_EQ(readlink((place + "/@verdict").c_str(), target, sizeof target - 1), 7);
    EXPECT_STREQ(target, "adopted");
    EXPECT_EQ(kind(place + "/@verdict"), "link ");
    EXPECT_EQ(kind(place + "/@walk"), "file 600");

    // The region: its file name, its two names, their kinds and modes.
    const std::string dir = place + "/%2F" + name.substr(1);
    EXPECT_EQ(kind(dir), "dir 700");
    EXPECT_EQ(entries(dir), (std::set<std::string>{"data", "fifo"}));
    EXPECT_EQ(kind(dir + "/fifo"), "fifo 600");
    EXPECT_EQ(kind(dir + "/data"), "file 600");

    // The record: at the next 64 KiB boundary, 280 bytes, ending the file.
    struct stat st {};
    ASSERT_EQ(stat((dir + "/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 131072 + 280);
    unsigned char record[280] = {};
    const int fd = open((dir + "/data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, record, sizeof record, 131072), static_cast<ssize_t>(sizeof record));
    close(fd);
    EXPECT_EQ(little_endian(record, 8), size) << "the region's size";
    EXPECT_EQ(little_endian(record + 8, 4), static_cast<std::uint64_t>(PAGE_EXECUTE_READWRITE)) << "its protection";
    EXPECT_EQ(little_endian(record + 12, 4), 0U);
    char padded[260] = {};
    std::memcpy(padded, name.data(), name.size());
    EXPECT_EQ(std::memcmp(record + 16, padded, sizeof padded), 0) << "the name, NUL-padded";
    EXPECT_EQ(little_endian(record + 276, 4), 0U);
    EXPECT_TRUE(CloseHandle(h));
}

// The file names of names that are not as they stand: escapes, the marks
// of the place's own entries, and the long form's digest.
TEST(Protocol, Version1FileNames) {
    ASSERT_EQ(layer::protocol_version, 1);
    const struct {
        std::string name;
        const char* file;
    } rows[] = {
        {"/depot-example", "%2Fdepot-example"},
        {"Local\\Local\\a b", "a%20b"},
        {"-x", "%2Dx"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"/" + std::string(258, 'x'), "#f943cb926abd1af3cfa69775f08be93c"},
    };
    for (const auto& row : rows) {
        layer::Name parsed;
        ASSERT_TRUE(layer::parse_name(row.name.c_str(), &parsed)) << row.name;
        EXPECT_STREQ(parsed.file, row.file) << row.name;
    }
}

}  // namespace
