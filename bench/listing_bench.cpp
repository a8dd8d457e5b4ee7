// The listing runs on every frame while a source folder is set, so its cost is
// part of every frame's. Folders of 100 to 100,000 empty files, with a
// subfolder and a symbolic link among them. For 10,000 and 100,000 files
// load_images is held against a bare readdir loop that builds the same paths,
// both timed in each iteration on the same folder.

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/listing.h"

namespace {

class BenchFolder {
public:
    explicit BenchFolder(int files) {
        std::string pattern = (std::filesystem::temp_directory_path() / "trovix-listing-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path_ = pattern;
        for (int i = 0; i < files; ++i) {
            std::string name = path_ + "/IMG_" + std::to_string(100000 + i) + ".jpg";
            int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd < 0) std::abort();
            ::close(fd);
        }
        std::filesystem::create_directory(path_ + "/sub");
        std::filesystem::create_symlink(path_ + "/IMG_100000.jpg", path_ + "/link.jpg");
    }
    ~BenchFolder() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void BM_LoadImages(benchmark::State& state) {
    BenchFolder folder(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto images = trovix::load_images(folder.path());
        benchmark::DoNotOptimize(images.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadImages)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// CPU time of the process: on a shared machine the wall clock measures the
// neighbours as much as the code.
double cpu_seconds() {
    timespec now;
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What any program must do to list a folder: read the entries, skip "." and
// "..", keep regular files by the type the entry carries, build the paths.
std::vector<std::string> bare_listing(const std::string& folder) {
    std::vector<std::string> paths;
    DIR* stream = ::opendir(folder.c_str());
    if (stream == nullptr) std::abort();
    while (const dirent* entry = ::readdir(stream)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        if (entry->d_type != DT_REG) continue;
        paths.push_back(folder + "/" + entry->d_name);
    }
    ::closedir(stream);
    return paths;
}

void BM_LoadImagesAgainstReaddir(benchmark::State& state) {
    BenchFolder folder(static_cast<int>(state.range(0)));
    double listing_total = 0, bare_total = 0;
    for (auto _ : state) {
        double start = cpu_seconds();
        auto images = trovix::load_images(folder.path());
        const double listing_time = cpu_seconds() - start;
        benchmark::DoNotOptimize(images.data());
        start = cpu_seconds();
        auto paths = bare_listing(folder.path());
        const double bare_time = cpu_seconds() - start;
        benchmark::DoNotOptimize(paths.data());
        if (paths.size() != images.size()) {
            state.SkipWithError("the two listings differ");
            return;
        }
        state.SetIterationTime(listing_time);
        listing_total += listing_time;
        bare_total += bare_time;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["load_images_ms"] = listing_total / runs * 1e3;
    state.counters["readdir_ms"] = bare_total / runs * 1e3;
    state.counters["ratio"] = listing_total / bare_total;
}
BENCHMARK(BM_LoadImagesAgainstReaddir)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
