#include "picture/formats/tiff_source.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "picture/image.h"

namespace trovix::tiff_reading {
namespace {

// Reads at most this much ahead of a small read; larger reads go straight
// into libtiff's buffer.
constexpr std::size_t read_window = 256 * 1024;

tmsize_t source_read(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<SourceFile*>(handle);
    if (size <= 0) return 0;
    auto* into = static_cast<std::uint8_t*>(buffer);
    const auto wanted = static_cast<std::size_t>(size);
    if (file->opening) {
        if (wanted > directory_read_limit || file->opening_bytes + wanted > directory_total_limit) return -1;
        file->opening_bytes += wanted;
    }
    std::size_t count = 0;
    if (wanted >= read_window / 4) {
        auto read = file->source.read_at(file->position, {into, wanted});
        if (!read) return -1;
        count = *read;
    } else {
        const bool held = file->position >= file->window_start &&
                          file->position - file->window_start + wanted <= file->window_bytes;
        if (!held) {
            if (file->window.empty()) file->window.resize(read_window);
            auto read = file->source.read_at(file->position, file->window);
            if (!read) return -1;
            file->window_start = file->position;
            file->window_bytes = *read;
        }
        const std::size_t offset = static_cast<std::size_t>(file->position - file->window_start);
        count = std::min(wanted, file->window_bytes - offset);
        std::memcpy(into, file->window.data() + offset, count);
    }
    if (count < wanted) file->came_up_short = true;
    file->position += count;
    return static_cast<tmsize_t>(count);
}

tmsize_t source_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t source_seek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<SourceFile*>(handle);
    std::uint64_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? file->size : 0;
    // Offsets come from the file; a seek that wraps around is refused.
    if (offset > UINT64_MAX - base) return static_cast<toff_t>(-1);
    file->position = base + offset;
    return file->position;
}

int source_close(thandle_t) { return 0; }
toff_t source_size(thandle_t handle) { return static_cast<SourceFile*>(handle)->size; }

// No mapping: libtiff then reads each strip into a buffer of the strip's own
// size, and only the strips it decodes.
int source_map(thandle_t, void**, toff_t*) { return 0; }
void source_unmap(thandle_t, void*, toff_t) {}

int quiet_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

TiffHandle open_source(SourceFile& file) {
    // A few messages come before a handle exists; those go to the process-wide
    // handlers, which must not write to stderr either.
    static std::once_flag silenced;
    std::call_once(silenced, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet_handler, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet_handler, nullptr);
    // libtiff's own buffers (strips, tiles, tables) stay within the program's
    // budget too. It is the fixed one, not the caller's: libtiff refuses a
    // buffer it cannot have as a damaged header, which a small budget would
    // turn small files into.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(allocation_budget));
    TIFF* tif = TIFFClientOpenExt("source", "r", &file, source_read, source_write, source_seek, source_close,
                                  source_size, source_map, source_unmap, options);
    TIFFOpenOptionsFree(options);
    return TiffHandle(tif);
}

}  // namespace trovix::tiff_reading
