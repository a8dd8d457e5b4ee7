// Memory that runs out while an OpenEXR file is decoded, on the calling
// thread or a worker, ends the load with an error, never the program. In a
// program of its own, so that no earlier test leaves free heap that the
// decoder's buffers could take without new address space.

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <gtest/gtest.h>

#include "picture/loading.h"

namespace trovix {
namespace {

std::size_t address_space_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Two 512 × 512 float tiles decoded on two threads, each load in a child of
// its own under an address-space limit, from the size of the child to 48 MiB
// above it: the picture's and the tiles' buffers fail, on one thread or the
// other, at one limit or another, and each load ends as a value, never in an
// abort. Every large block is mapped on its own and every thread shares one
// heap, so that each allocation takes new address space at the same place
// in every run.
TEST(ExrMemory, MemoryRunningOutOnAnyThreadIsALoadError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's shadow memory is beyond any limit on address space";
#endif
    char path[] = "/tmp/trovix-exr-memory-XXXXXX.exr";
    const int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string file = path;
    {
        Imf::Header header(1024, 512);
        header.compression() = Imf::ZIP_COMPRESSION;
        for (const char* name : {"R", "G", "B"}) header.channels().insert(name, Imf::Channel(Imf::FLOAT));
        header.setTileDescription(Imf::TileDescription(512, 512));
        Imf::TiledOutputFile out(file.c_str(), header);
        out.setFrameBuffer(Imf::FrameBuffer());
        out.writeTiles(0, 1, 0, 0);
    }
    const int pool = Imf::globalThreadCount();
    Imf::setGlobalThreadCount(2);
    ASSERT_TRUE(load_straight_rgba(file).has_value());
    int loaded = 0, refused = 0;
    for (std::size_t extra = 0; extra <= (48u << 20); extra += 1u << 20) {
        std::fflush(nullptr);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            mallopt(M_ARENA_MAX, 1);
            mallopt(M_MMAP_THRESHOLD, 64 * 1024);
            malloc_trim(0);
            const rlim_t limit = address_space_bytes() + extra;
            rlimit cap{limit, limit};
            setrlimit(RLIMIT_AS, &cap);
            auto picture = load_straight_rgba(file);
            _exit(picture ? 0 : picture.error().kind == LoadErrorKind::memory_limit ? 1 : 2);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status) << " with " << extra << " bytes";
        EXPECT_NE(WEXITSTATUS(status), 2) << extra;
        (WEXITSTATUS(status) == 0 ? loaded : refused) += 1;
    }
    Imf::setGlobalThreadCount(pool);
    unlink(path);
    // The limits cover both ends: loads that ran out and loads that did not.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace trovix
