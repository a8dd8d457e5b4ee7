// Every picture of the conformance suites decodes to the pixels, and fails
// with the kind, that tests/picture/corpus_pictures.tsv records, straight and
// premultiplied: a change to a decoder's speed or memory must not change a
// byte of what it shows. The table is written by tools/corpus-pictures, which
// this test runs against the built trovix-decode.

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

std::map<std::string, std::string> by_file(std::istream& lines) {
    std::map<std::string, std::string> table;
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t tab = line.find('\t');
        table[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
    }
    return table;
}

TEST(CorpusPictures, EveryFileAsRecorded) {
    const std::string source = TROVIX_SOURCE_DIR;
    const std::string command = "TROVIX_DECODE='" + std::string(TROVIX_BUILD_DIR) + "/trovix-decode' TROVIX_CORPUS_DIR='" +
                                TROVIX_CORPUS_DIR + "' '" + source + "/tools/corpus-pictures'";
    std::string output;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[65536];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0) << command;

    std::istringstream now_lines(output);
    std::ifstream recorded_lines(source + "/tests/picture/corpus_pictures.tsv");
    ASSERT_TRUE(recorded_lines) << "no table";
    const auto now = by_file(now_lines);
    const auto recorded = by_file(recorded_lines);
    ASSERT_GT(recorded.size(), 1000u) << "the table lost its files";

    int reported = 0;
    for (const auto& [file, result] : recorded) {
        auto found = now.find(file);
        const std::string got = found == now.end() ? "(not in the corpus)" : found->second;
        if (got != result && ++reported <= 20) ADD_FAILURE() << file << "\n  recorded: " << result << "\n  now:      " << got;
    }
    for (const auto& [file, result] : now) {
        if (!recorded.contains(file) && ++reported <= 20) ADD_FAILURE() << file << " is not in the table: " << result;
    }
    EXPECT_EQ(reported, 0) << "files that differ from the table (tools/corpus-pictures writes it again)";
}

}  // namespace
