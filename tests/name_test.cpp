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
    // The name proper is the caller's own string, past any "Local\".
    const std::string proper = row.name.rfind("Local\\", 0) == 0 ? row.name.substr(6) : row.name;
    EXPECT_EQ(std::string(parsed.text), proper) << row.what;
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
