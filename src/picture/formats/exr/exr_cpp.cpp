// The OpenEXR readers of the C++ library, for the files the C library cannot
// read right: luminance and chroma, which the RGBA reader turns into RGB, and
// DWAA/DWAB files and B44 files with 32-bit channels, whose R, G, B and A it
// reads as float. The C library lacks DWA decompression, and its B44, which
// stores FLOAT and UINT channels uncompressed, puts them in the wrong places.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <OpenEXR/IlmThreadPool.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfTileDescriptionAttribute.h>

#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfRgbaFile.h>
#include <OpenEXR/ImfThreading.h>

#include "picture/formats/exr/exr_reading.h"

namespace trovix::exr {
namespace {

// The C++ reader takes its bytes from an IStream; this one reads them from
// the file at the offsets it asks for, through a small buffer since the
// reader asks for a few bytes at a time while it reads headers and offset
// tables, and throws, as the library expects, when asked past the end.
class SourceStream : public Imf::IStream {
public:
    SourceStream(Source& source, std::uint64_t size) : Imf::IStream("source"), source_(source), size_(size) {}

    bool read(char c[], int n) override {
        if (n < 0) throw std::runtime_error("EXR: negative read");
        auto* out = reinterpret_cast<std::uint8_t*>(c);
        std::size_t wanted = static_cast<std::size_t>(n);
        while (wanted > 0) {
            if (position_ >= buffer_start_ && position_ < buffer_start_ + buffer_size_) {
                const std::size_t at = static_cast<std::size_t>(position_ - buffer_start_);
                const std::size_t count = std::min(wanted, buffer_size_ - at);
                std::memcpy(out, buffer_.data() + at, count);
                out += count, wanted -= count, position_ += count;
                continue;
            }
            // Pixel blocks larger than the buffer go straight to the reader's memory.
            const bool direct = wanted >= buffer_.size();
            auto got = direct ? source_.read_at(position_, {out, wanted}) : source_.read_at(position_, buffer_);
            if (!got || *got == 0 || (direct && *got != wanted)) throw std::runtime_error("EXR: read past the end");
            if (direct) {
                position_ += wanted;
                break;
            }
            buffer_start_ = position_;
            buffer_size_ = *got;
        }
        return position_ < size_;
    }
    std::uint64_t tellg() override { return position_; }
    void seekg(std::uint64_t position) override { position_ = position; }

private:
    Source& source_;
    std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<std::uint8_t> buffer_ = std::vector<std::uint8_t>(64 * 1024);
    std::uint64_t buffer_start_ = 0;
    std::size_t buffer_size_ = 0;
};


// The reader reads the header again by itself: it must read what the checks
// were made on (the window, the channels' bytes, the compression and the
// tiling, which together size every block it decodes) before it writes a
// pixel, or the file changed in between.
void check_header(const Imf::Header& header, const HeaderFacts& facts) {
    const Imath::Box2i& window = header.dataWindow();
    std::uint64_t pixel_bytes = 0;
    for (auto channel = header.channels().begin(); channel != header.channels().end(); ++channel) {
        pixel_bytes += channel.channel().type == Imf::HALF ? 2 : 4;
    }
    const bool tiled = header.hasTileDescription();
    const std::uint32_t tile_width = tiled ? header.tileDescription().xSize : 0;
    const std::uint32_t tile_height = tiled ? header.tileDescription().ySize : 0;
    if (window.min.x != facts.min_x || window.min.y != facts.min_y ||
        static_cast<std::uint64_t>(std::int64_t{window.max.x} - window.min.x + 1) != facts.width ||
        static_cast<std::uint64_t>(std::int64_t{window.max.y} - window.min.y + 1) != facts.height ||
        pixel_bytes != facts.pixel_bytes || static_cast<int>(header.compression()) != facts.compression ||
        tile_width != facts.tile_width || tile_height != facts.tile_height) {
        throw std::runtime_error("EXR: headers disagree");
    }
}

// The picture must be the size the facts give, so that every slice below,
// made from those facts, lies inside it.
void check_output(const Output& out, const HeaderFacts& facts) {
    if (out.pixel_bytes != 12 && out.pixel_bytes != 16) throw std::logic_error("EXR: unknown output layout");
    if (facts.width == 0 || facts.height > out.size / out.pixel_bytes / facts.width) {
        throw std::logic_error("EXR: picture smaller than its header");
    }
}

// Luminance (and chroma) files: the RGBA reader turns them into RGB, one row
// of half-float pixels at a time.
void read_rgba(Imf::IStream& stream, const HeaderFacts& facts, const Output& out, int threads) {
    Imf::RgbaInputFile file(stream, threads);
    check_header(file.header(), facts);
    check_output(out, facts);
    std::vector<Imf::Rgba> row(facts.width);
    const std::size_t channels = out.pixel_bytes / sizeof(float);
    for (std::uint64_t y = 0; y < facts.height; ++y) {
        const int line = static_cast<int>(facts.min_y + static_cast<std::int64_t>(y));
        // A row stride of 0 puts every line into the same row buffer.
        file.setFrameBuffer(row.data() - facts.min_x, 1, 0);
        file.readPixels(line, line);
        float* samples = reinterpret_cast<float*>(out.samples + y * facts.width * out.pixel_bytes);
        for (std::size_t x = 0; x < facts.width; ++x) {
            const float pixel[4] = {row[x].r, row[x].g, row[x].b, row[x].a};
            std::memcpy(samples + x * channels, pixel, out.pixel_bytes);
        }
    }
}

// R, G, B (and A) straight into the picture as float, the library converting
// whatever type the file stores; a channel the file lacks is filled with 0.
void read_channels(Imf::IStream& stream, const HeaderFacts& facts, const Output& out, int threads) {
    Imf::InputFile file(stream, threads);
    const Imath::Box2i window = file.header().dataWindow();
    check_header(file.header(), facts);
    check_output(out, facts);
    Imf::FrameBuffer frame;
    const std::size_t channels = out.pixel_bytes / sizeof(float);
    for (std::size_t c = 0; c < channels; ++c) {
        frame.insert(std::string(1, "RGBA"[c]),
                     Imf::Slice::Make(Imf::FLOAT, out.samples + c * sizeof(float), window, out.pixel_bytes,
                                      out.pixel_bytes * facts.width, 1, 1, 0.0));
    }
    file.setFrameBuffer(frame);
    file.readPixels(window.min.y, window.max.y);
}

// The library's DWA decompression takes small aligned buffers for each block
// it decodes and uses them unchecked: one that cannot be had is a crash, not
// an exception. So the memory its blocks take, the library's buffers for each
// block in hand several times over, must be there before it starts, with room
// to spare for those small buffers; held for a moment only, never touched.
void ensure_room_for_dwa(const HeaderFacts& facts, int threads) {
    const std::uint64_t blocks_in_hand = std::max<std::uint64_t>(1, 2 * static_cast<std::uint64_t>(threads));
    constexpr std::uint64_t spare = 8 << 20;
    const std::uint64_t wanted = facts.block_bytes > (UINT64_MAX - spare) / 4 / blocks_in_hand
                                     ? UINT64_MAX
                                     : 4 * facts.block_bytes * blocks_in_hand + spare;
    if (wanted > SIZE_MAX / 2) throw std::bad_alloc();
    void* room = mmap(nullptr, static_cast<std::size_t>(wanted), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    if (room == MAP_FAILED) throw std::bad_alloc();
    munmap(room, static_cast<std::size_t>(wanted));
}

// The library's worker tasks keep a failure as its text, and the reader
// throws that text again from the calling thread, as does its opening when
// it cannot allocate a file's line buffers.
bool memory_ran_out(std::string_view what) {
    return what.ends_with("std::bad_alloc") || what.ends_with("Failed to allocate memory for scanline buffers");
}

}  // namespace

void decode_with_cpp(Source& source, std::uint64_t size, CppReader reader, const HeaderFacts& facts,
                     const Output& out, int threads) {
    try {
        if (facts.compression == EXR_COMPRESSION_DWAA || facts.compression == EXR_COMPRESSION_DWAB) {
            ensure_room_for_dwa(facts, threads);
        }
        SourceStream stream(source, size);
        if (reader == CppReader::rgba) {
            read_rgba(stream, facts, out, threads);
        } else {
            read_channels(stream, facts, out, threads);
        }
    } catch (const std::bad_array_new_length&) {
        // A size read from the file that no array can have.
        throw std::runtime_error("EXR: size out of range");
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        if (memory_ran_out(error.what())) throw std::bad_alloc();
        throw;
    }
}

namespace {

// The threads behind the library's process-wide pool. The library's own
// pool, when a thread of it cannot start (no address space left for its
// stack, no processes left to the user), throws from the middle of starting
// and leaves the threads it did start waiting on state it has freed; this
// one runs the threads it could start, and the tasks on the calling thread
// when it has none.
class Pool : public IlmThread::ThreadPoolProvider {
public:
    explicit Pool(int wanted) { setNumThreads(wanted); }
    ~Pool() override { finish(); }

    int numThreads() const override {
        std::lock_guard lock(mutex_);
        return running();
    }

    // Never throws: called from Imf::setGlobalThreadCount as well as from
    // the decoder.
    void setNumThreads(int count) override {
        if (owner_ != getpid()) forget_parent();
        finish();
        std::lock_guard lock(mutex_);
        wanted_ = std::max(count, 0);
        start_missing();
    }

    void addTask(IlmThread::Task* task) override {
        if (owner_ != getpid()) forget_parent();
        {
            std::lock_guard lock(mutex_);
            if (running() > 0) {
                try {
                    tasks_.push_back(task);
                    wake_.notify_one();
                    return;
                } catch (...) {
                    // No memory to queue it: it runs here instead.
                }
            }
        }
        run(task);
    }

    void finish() override {
        if (owner_ != getpid()) forget_parent();
        std::vector<std::thread> ending;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_all();
            ending.swap(threads_);
        }
        for (std::thread& thread : ending) thread.join();
        std::unique_lock lock(mutex_);
        stopping_ = false;
        // Tasks left once the threads have gone run here: their groups are
        // waited for.
        while (!tasks_.empty()) {
            IlmThread::Task* task = tasks_.front();
            tasks_.pop_front();
            lock.unlock();
            run(task);
            lock.lock();
        }
    }

    // The threads this pool runs now, after another try at starting those
    // that could not start before, at most once a second: a start that
    // fails costs a mapping refused and an exception, not worth paying on
    // every picture shown while memory stays short.
    int ready() {
        if (owner_ != getpid()) forget_parent();
        std::lock_guard lock(mutex_);
        if (running() < wanted_ && std::chrono::steady_clock::now() - last_try_ >= std::chrono::seconds(1)) {
            start_missing();
        }
        return running();
    }

private:
    int running() const { return static_cast<int>(threads_.size()); }

    // A forked child has none of its parent's threads, only the one that
    // forked: their handles are let go, never joined, and the lock and the
    // condition, which may count the parent's threads as holding or waiting,
    // are made anew. Run by that one thread, before any other can start.
    void forget_parent() {
        new (&mutex_) std::mutex;
        new (&wake_) std::condition_variable;
        for (std::thread& thread : threads_) thread.detach();
        threads_.clear();
        tasks_.clear();
        last_try_ = {};
        owner_ = getpid();
    }

    // With the lock held.
    void start_missing() {
        last_try_ = std::chrono::steady_clock::now();
        try {
            threads_.reserve(static_cast<std::size_t>(wanted_));
            while (running() < wanted_) threads_.emplace_back([this] { work(); });
        } catch (...) {
            // No thread to be had: the threads that started do the work,
            // or the calling thread when none did.
        }
    }

    static void run(IlmThread::Task* task) noexcept {
        IlmThread::TaskGroup* group = task->group();
        try {
            task->execute();
        } catch (...) {
            // The library's tasks keep their failures for the reader to
            // throw; one that escaped must not end the program, and its
            // group must still learn that it finished.
        }
        delete task;
        if (group != nullptr) group->finishOneTask();
    }

    void work() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;
            IlmThread::Task* task = tasks_.front();
            tasks_.pop_front();
            lock.unlock();
            run(task);
            lock.lock();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<IlmThread::Task*> tasks_;
    std::vector<std::thread> threads_;
    int wanted_ = 0;
    bool stopping_ = false;
    std::atomic<pid_t> owner_ = getpid();
    std::chrono::steady_clock::time_point last_try_{};
};

}  // namespace

// The C++ reader decodes only on the library's one process-wide pool; it is
// set up here, at the first file, sized to the cores unless the program or a
// test has sized it already, and its threads sleep between files. Never
// throws: with no thread to be had the work is left to the calling thread.
int library_pool_threads() noexcept {
    // Set up once it could be: a first try that found no memory for the
    // pool is tried again at the next file.
    static std::mutex setting_up;
    static Pool* pool = nullptr;
    std::lock_guard lock(setting_up);
    if (pool == nullptr) {
        try {
            int wanted = Imf::globalThreadCount();
            const unsigned cores = std::thread::hardware_concurrency();
            if (wanted == 0 && cores > 1) wanted = static_cast<int>(cores);
            // Threads of the library's own pool, if the program started
            // one, stop here; the library's pool owns this one from here on.
            Pool* const made = new Pool(0);
            IlmThread::ThreadPool::globalThreadPool().setThreadProvider(made);
            pool = made;
            pool->setNumThreads(wanted);
        } catch (...) {
            return 0;
        }
    }
    try {
        return pool->ready();
    } catch (...) {
        return 0;
    }
}

}  // namespace trovix::exr
