// The listing runs on every frame while a source folder is set, so its cost is
// part of every frame's. Folders of 100, 1000 and 10000 empty files, with a
// subfolder and a symbolic link among them.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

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

}  // namespace

BENCHMARK_MAIN();
