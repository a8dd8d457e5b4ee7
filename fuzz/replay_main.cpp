// Replays fuzz inputs without libFuzzer: each argument is a file or a folder
// of files, each fed once to the fuzz target. Built with the normal compiler
// so that the regression inputs run with every test run. It also names the
// slowest input, which is how a fuzzer's timeout is checked against the normal
// build, without the sanitizers' cost.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

struct Slowest {
    double seconds = 0;
    std::filesystem::path path;
};

int replay_file(const std::filesystem::path& path, Slowest& slowest) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seconds >= slowest.seconds) slowest = {seconds, path};
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int failures = 0;
    int replayed = 0;
    Slowest slowest;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto& entry : std::filesystem::directory_iterator(path)) {
                if (!entry.is_regular_file()) continue;
                failures += replay_file(entry.path(), slowest);
                ++replayed;
            }
        } else {
            failures += replay_file(path, slowest);
            ++replayed;
        }
    }
    std::printf("replayed %d inputs\n", replayed);
    if (replayed > 0) std::printf("slowest: %.1f ms, %s\n", slowest.seconds * 1e3, slowest.path.c_str());
    return failures == 0 ? 0 : 1;
}
