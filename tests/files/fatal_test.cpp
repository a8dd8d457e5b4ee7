#include "files/fatal.h"

#include <gtest/gtest.h>

#include <string>

namespace trovix {
namespace {

// The report names the place relative to the source tree, whichever form the
// compiler gave the file in.
TEST(FatalReport, NamesThePlaceRelativeToTheSourceTree) {
    struct Case {
        const char* file;
        const char* shown;
    };
    const Case cases[] = {
        {"src/files/copy.cpp", "src/files/copy.cpp"},        // the folder mapped away
        {"./src/files/copy.cpp", "src/files/copy.cpp"},      // the folder mapped to "."
        {"../src/files/copy.cpp", "src/files/copy.cpp"},     // relative to build/
        {"../../src/files/copy.cpp", "src/files/copy.cpp"},  // relative to a deeper build folder
        {"src/./x.cpp", "src/./x.cpp"},                      // only leading steps go
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fatal_report("Couldn't move file", {c.file, 7}),
                  std::string("trovix: thread 'main' stopped at ") + c.shown + ":7: Couldn't move file")
            << c.file;
    }
}

// The build records this very file relative to the source tree: no folder of
// the machine it was built on is left in the program.
TEST(FatalReport, TheBuildRecordsFilesRelativeToTheSourceTree) {
    const std::string report = fatal_report("stop", SourceLocation::current());
    EXPECT_TRUE(report.starts_with("trovix: thread 'main' stopped at tests/files/fatal_test.cpp:")) << report;
}

}  // namespace
}  // namespace trovix
