// The places outside the code that list the formats, held to the loader's
// table: the fuzz targets (fuzz/CMakeLists.txt) and the README's table of
// supported formats. scripts/fuzz reads the table itself (trovix-formats).

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "picture/loading.h"

namespace trovix {
namespace {

std::string read_text(const std::string& relative) {
    std::ifstream in(std::string(TROVIX_SOURCE_DIR) + "/" + relative);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + separator.size();
    }
}

std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> to_strings(const std::vector<std::string_view>& views) {
    return {views.begin(), views.end()};
}

TEST(FormatTable, FuzzTargetsAreTheDecodedFormatsEachWithOneOfItsExtensions) {
    const std::string cmake = read_text("fuzz/CMakeLists.txt");
    std::smatch list;
    ASSERT_TRUE(std::regex_search(cmake, list, std::regex(R"(set\(TROVIX_FUZZ_FORMATS ([^)]*)\))")));
    std::map<std::string, std::string> extension_of;
    const std::regex extension_line(R"(set\(TROVIX_FUZZ_EXTENSION_(\w+) (\w+)\))");
    for (auto it = std::sregex_iterator(cmake.begin(), cmake.end(), extension_line); it != std::sregex_iterator();
         ++it) {
        extension_of[(*it)[1]] = (*it)[2];
    }

    std::vector<std::string> expected;
    for (const FormatInfo& format : format_table()) {
        if (!format.decoded) continue;
        expected.emplace_back(format.name);
        const auto extensions = to_strings(format.extensions);
        EXPECT_NE(std::find(extensions.begin(), extensions.end(), extension_of[std::string(format.name)]),
                  extensions.end())
            << "fuzz_" << format.name << " reads its input as ." << extension_of[std::string(format.name)];
    }
    EXPECT_EQ(split(list[1], " "), expected);
}

TEST(FormatTable, ReadmeListsEveryDecodedFormatsExtensionsAndNamesTheRefusedOnes) {
    const std::string readme = read_text("README.md");
    const auto start = readme.find("## Supported formats");
    ASSERT_NE(start, std::string::npos);
    const std::string section = readme.substr(start, readme.find("\n## ", start) - start);

    // The table's order is the README's own; each row's extensions must be
    // one format's, in the table's order within the format.
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : split(section, "\n")) {
        if (line.rfind("| ", 0) != 0 || line.rfind("| format |", 0) == 0) continue;
        const auto cells = split(line, "|");
        ASSERT_GE(cells.size(), 4u) << line;
        rows.push_back(split(trim(cells[2]), ", "));
    }
    std::vector<std::vector<std::string>> expected;
    for (const FormatInfo& format : format_table()) {
        if (format.decoded) {
            expected.push_back(to_strings(format.extensions));
        } else {
            std::string upper(format.name);
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_NE(section.find(upper + " files are never shown"), std::string::npos) << upper;
        }
    }
    std::sort(rows.begin(), rows.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
}

}  // namespace
}  // namespace trovix
