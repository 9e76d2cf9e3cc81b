// Region names to file names: a pure function, checked on a table with no
// process, file or region. Every row is a name and what the layer must make
// of it: the file name, or the error Windows gives for that name.
#include "internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>

namespace {

struct Row {
    const char* what;
    std::string name;
    std::string file;  // expected file name; "#" for the long (digest) form
    DWORD error;       // ERROR_SUCCESS when the name is accepted
};

const Row rows[] = {
    {"the programs' region", "/depot-example", "%2Fdepot-example", ERROR_SUCCESS},
    {"letters, digits, dot, underscore, hyphen stay", "aZ09._-", "aZ09._-", ERROR_SUCCESS},
    {"every other byte is written %XX", "a b#%\x01\xff", "a%20b%23%25%01%FF", ERROR_SUCCESS},
    {"a leading # is escaped, so no short name looks long", "#x", "%23x", ERROR_SUCCESS},
    {"Local\\ is the name itself", "Local\\/depot-example", "%2Fdepot-example", ERROR_SUCCESS},
    {"Local\\ is a link to the session's own names", "Local\\Local\\x", "x", ERROR_SUCCESS},
    {"a leading hyphen is escaped: no region looks like a taken building", "-x", "%2Dx", ERROR_SUCCESS},
    {"a hyphen alone", "-", "%2D", ERROR_SUCCESS},
    {"a hyphen after the first byte stays", "x-", "x-", ERROR_SUCCESS},
    {"a dot is a region, not the place itself", ".", "%2E", ERROR_SUCCESS},
    {"two dots are a region, not the place's parent", "..", "%2E%2E", ERROR_SUCCESS},
    {"three dots stand as they are", "...", "...", ERROR_SUCCESS},
    {"a leading dot stands as it is", ".x", ".x", ERROR_SUCCESS},
    {"the place's own files' marks are escaped", "@walk", "%40walk", ERROR_SUCCESS},
    {"a building's mark is escaped", "+0123456789abcdef", "%2B0123456789abcdef", ERROR_SUCCESS},
    {"a name that only begins with Global is ordinary", "GlobalCounter", "GlobalCounter", ERROR_SUCCESS},
    {"Global without its backslash is ordinary", "Global", "Global", ERROR_SUCCESS},
    {"Local\\Global\\ is the global namespace", "Local\\Global\\x", "", ERROR_INVALID_PARAMETER},
    {"a short name exactly fills a file name", std::string(255, 'a'), std::string(255, 'a'), ERROR_SUCCESS},
    {"escapes exactly fill a file name", std::string(85, '/'),
     [] {
         std::string s;
         for (int i = 0; i < 85; ++i) s += "%2F";
         return s;
     }(),
     ERROR_SUCCESS},
    {"one byte past a file name is the long form", std::string(256, 'a'), "#", ERROR_SUCCESS},
    {"one escape past a file name is the long form", std::string(86, '/'), "#", ERROR_SUCCESS},
    {"the longest name is accepted", std::string(259, 'a'), "#", ERROR_SUCCESS},
    {"a longer name is refused", std::string(260, 'a'), "", ERROR_FILENAME_EXCED_RANGE},
    {"Local\\ does not lengthen the limit", "Local\\" + std::string(254, 'a'), "", ERROR_FILENAME_EXCED_RANGE},
    {"the global namespace is refused", "Global\\x", "", ERROR_INVALID_PARAMETER},
    {"a leading backslash", "\\x", "", ERROR_BAD_PATHNAME},
    {"a backslash inside", "a\\b", "", ERROR_PATH_NOT_FOUND},
    {"Local\\ then a backslash", "Local\\a\\b", "", ERROR_PATH_NOT_FOUND},
    {"an empty name", "", "", ERROR_INVALID_NAME},
    {"Local\\ and nothing", "Local\\", "", ERROR_INVALID_NAME},
};

// Names a row in test output.
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

class NameTest : public testing::TestWithParam<Row> {};

bool digest_form(const std::string& file) {
    if (file.size() != 33 || file[0] != '#') return false;
    return file.find_first_not_of("0123456789abcdef", 1) == std::string::npos;
}

TEST_P(NameTest, MapsToItsFileOrItsError) {
    const Row& row = GetParam();
    layer::Name parsed;
    SetLastError(ERROR_SUCCESS);
    const bool ok = layer::parse_name(row.name.c_str(), &parsed);
    ASSERT_EQ(ok, row.error == ERROR_SUCCESS) << row.what;
    if (!ok) {
        EXPECT_EQ(GetLastError(), row.error) << row.what;
        return;
    }
    if (row.file == "#") {
        EXPECT_TRUE(parsed.long_form) << row.what;
        EXPECT_TRUE(digest_form(parsed.file)) << row.what << ": " << parsed.file;
    } else {
        EXPECT_FALSE(parsed.long_form) << row.what;
        EXPECT_EQ(std::string(parsed.file), row.file) << row.what;
    }
    // The name proper is the caller's own string, past every "Local\".
    std::string proper = row.name;
    while (proper.rfind("Local\\", 0) == 0) proper = proper.substr(6);
    EXPECT_EQ(std::string(parsed.text), proper) << row.what;
    // No name is ever taken for one of the place's own entries.
    const std::string file = parsed.file;
    EXPECT_TRUE(file != "." && file != ".." && file.find_first_of("@+-") != 0) << row.what << ": " << file;
}

INSTANTIATE_TEST_SUITE_P(Names, NameTest, testing::ValuesIn(rows));

// A region file's record lies at the first 64 KiB boundary at or past the
// region's last byte, where no view reaches, and ends the file; a size whose
// record would lie past the largest file offset is refused.
TEST(NameRecord, LiesPastEveryView) {
    struct Size {
        off_t region;
        off_t record_at;
    };
    for (const Size& size : {Size{1, 65536}, Size{256, 65536}, Size{65536, 65536}, Size{65537, 131072}}) {
        off_t file_size = 0;
        ASSERT_TRUE(layer::file_size_for(size.region, &file_size)) << size.region;
        EXPECT_GT(file_size, size.record_at + 260) << size.region;
        EXPECT_LT(file_size, size.record_at + 4096) << size.region;
    }
    off_t file_size = 0;
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(layer::file_size_for(INT64_MAX - 100, &file_size));
    EXPECT_EQ(GetLastError(), ERROR_FILE_TOO_LARGE);
}

// Long names that differ in one byte anywhere get digests of their own, and
// one name always gets the same one.
TEST(LongNames, DifferInTheirDigests) {
    std::set<std::string> files;
    const std::string base(259, 'n');
    for (std::size_t at = 0; at < base.size(); ++at) {
        std::string name = base;
        name[at] = 'm';
        layer::Name parsed;
        ASSERT_TRUE(layer::parse_name(name.c_str(), &parsed));
        files.insert(parsed.file);
        layer::Name again;
        ASSERT_TRUE(layer::parse_name(name.c_str(), &again));
        EXPECT_STREQ(parsed.file, again.file);
    }
    EXPECT_EQ(files.size(), base.size());
}

}  // namespace
