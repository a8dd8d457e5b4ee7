// copy_image on a 1 GiB picture against cp(1) on the same file in the same run.
//
// Both copy the same cached source into a fresh target in the same folder on
// the same file system; writeback of one copy is finished before the next one
// is timed. The folder is made under $TMPDIR (or /tmp) and removed at the end.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/copy.h"

extern char** environ;

namespace {

constexpr std::size_t picture_size = std::size_t{1} << 30;

struct Workspace {
    std::string folder;
    std::string source;
    std::string copy_image_folder;
    std::string cp_folder;
};

std::string temp_parent() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

bool write_random_file(const std::string& path, std::size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // Random bytes, so that no file system can store the copy as holes or
    // compress it away.
    constexpr std::size_t chunk = std::size_t{1} << 20;
    std::vector<std::uint64_t> words(chunk / sizeof(std::uint64_t));
    std::mt19937_64 generator(42);
    bool ok = true;
    for (std::size_t done = 0; ok && done < size; done += chunk) {
        for (auto& word : words) word = generator();
        ok = ::write(fd, words.data(), chunk) == static_cast<ssize_t>(chunk);
    }
    ok = ::fsync(fd) == 0 && ok;
    ::close(fd);
    return ok;
}

std::unique_ptr<Workspace> made_workspace;

Workspace* workspace() {
    static bool tried = false;
    if (tried) return made_workspace.get();
    tried = true;
    made_workspace = [] {
        std::string pattern = temp_parent() + "/trovix-copy-bench-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return std::unique_ptr<Workspace>();
        auto w = std::make_unique<Workspace>(Workspace{pattern, pattern + "/picture.png", pattern + "/copy_image",
                                                       pattern + "/cp"});
        if (::mkdir(w->copy_image_folder.c_str(), 0755) != 0 || ::mkdir(w->cp_folder.c_str(), 0755) != 0 ||
            !write_random_file(w->source, picture_size)) {
            std::filesystem::remove_all(w->folder);
            return std::unique_ptr<Workspace>();
        }
        return w;
    }();
    return made_workspace.get();
}

void remove_workspace() {
    if (made_workspace) std::filesystem::remove_all(made_workspace->folder);
}

bool run_cp(const std::string& source, const std::string& folder) {
    std::string target = folder + "/";
    const char* argv[] = {"cp", "--", source.c_str(), target.c_str(), nullptr};
    pid_t child;
    if (::posix_spawnp(&child, "cp", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
    int status;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Removes the earlier copies and lets writeback finish, so that each timed
// copy starts from the same state.
void settle(const Workspace& w) {
    std::filesystem::remove(w.copy_image_folder + "/picture.png");
    std::filesystem::remove(w.cp_folder + "/picture.png");
    ::sync();
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Writeback of the earlier gigabyte on this kind of disk makes single copies
// vary by several times, whoever makes them; so the two take turns at going
// first and the figure is the ratio of the medians.
void BM_CopyImageAgainstCp(benchmark::State& state) {
    Workspace* w = workspace();
    if (w == nullptr) {
        state.SkipWithError("could not make the 1 GiB source file");
        return;
    }
    std::vector<double> copy_image_times, cp_times;
    bool copy_image_first = true;
    for (auto _ : state) {
        double copy_image_time = 0;
        for (int turn = 0; turn < 2; ++turn) {
            settle(*w);
            const auto start = std::chrono::steady_clock::now();
            if ((turn == 0) == copy_image_first) {
                trovix::copy_image(w->source, w->copy_image_folder);
                copy_image_time = seconds_since(start);
                copy_image_times.push_back(copy_image_time);
            } else {
                if (!run_cp(w->source, w->cp_folder)) {
                    state.SkipWithError("cp failed");
                    return;
                }
                cp_times.push_back(seconds_since(start));
            }
        }
        state.SetIterationTime(copy_image_time);
        copy_image_first = !copy_image_first;
    }
    settle(*w);
    const double copy_image_median = median(copy_image_times), cp_median = median(cp_times);
    state.counters["copy_image_s"] = copy_image_median;
    state.counters["cp_s"] = cp_median;
    state.counters["ratio"] = copy_image_median / cp_median;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * picture_size));
}
BENCHMARK(BM_CopyImageAgainstCp)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove_workspace();
    return 0;
}
