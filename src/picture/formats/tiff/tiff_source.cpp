#include "picture/formats/tiff/tiff_source.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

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

// libtiff reports an allocation it could not have right after malloc
// failed, with errno still ENOMEM; a buffer refused for passing the budget
// set below never reaches malloc, so it is the file's claim and counts as
// damage. errno is cleared before libtiff is called (decode_tiff).
//
// After the directory is read, an error from a codec is damaged data, even
// when the codec goes on and returns the block. The block readers' own
// errors are not counted: either the read fails with them, which the caller
// sees, or they only say that a block's byte count is far larger than the
// block can need and is read no further, which later libtiff releases
// report as the warning it is.
int noting_handler(TIFF*, void* user, const char* module, const char* format, va_list args) {
    const bool memory = errno == ENOMEM;
    auto* file = static_cast<SourceFile*>(user);
    if (memory) file->out_of_memory = true;
    const std::string_view from = module != nullptr ? module : "";
    const bool damage = !file->opening && from != "TIFFFillStrip" && from != "TIFFFillTile";
    // The message kept is the first of the damage, else the first at all.
    if ((damage && !file->damaged_data) || file->first_error[0] == '\0') {
        std::vsnprintf(file->first_error, sizeof file->first_error, format, args);
    }
    if (damage) file->damaged_data = true;
    return 1;
}

// libtiff's work per tag it does not know grows with the number of such tags
// (each is registered as a field of its own), so a directory of 4000 private
// tags costs a tenth of a second for one pixel. Real directories hold a few
// dozen entries (the camera's own data lives in sub-directories that are
// never read); past 1000, the header is taken for a damaged one. Reads the
// entry count of the first directory, classic or BigTIFF; a file too short
// for it is left to libtiff to refuse.
constexpr std::uint64_t max_directory_entries = 1000;

bool directory_plausible(Source& source) {
    std::uint8_t header[16] = {};
    auto got = source.read_at(0, header);
    if (!got || *got < 8) return true;
    const bool little = header[0] == 'I';
    auto number = [&](const std::uint8_t* at, int size) {
        std::uint64_t value = 0;
        for (int i = 0; i < size; ++i) value |= std::uint64_t{at[little ? i : size - 1 - i]} << (8 * i);
        return value;
    };
    const bool big = number(header + 2, 2) == 43;
    if (big && *got < 16) return true;
    const std::uint64_t offset = big ? number(header + 8, 8) : number(header + 4, 4);
    std::uint8_t count[8] = {};
    auto read = source.read_at(offset, {count, big ? 8u : 2u});
    if (!read || *read < (big ? 8u : 2u)) return true;
    return number(count, big ? 8 : 2) <= max_directory_entries;
}

}  // namespace

TiffHandle open_source(SourceFile& file) {
    // A few messages come before a handle exists; those go to the process-wide
    // handlers, which must not write to stderr either.
    static std::once_flag silenced;
    std::call_once(silenced, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
    if (!directory_plausible(file.source)) return nullptr;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) {
        file.out_of_memory = true;
        return nullptr;
    }
    TIFFOpenOptionsSetErrorHandlerExtR(options, noting_handler, &file);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet_handler, nullptr);
    // libtiff's own buffers (strips, tiles, tables) stay within the program's
    // budget too. It is the fixed one, not the caller's: libtiff refuses a
    // buffer it cannot have as a damaged header, which a small budget would
    // turn small files into.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(allocation_budget));
    TIFF* tif = TIFFClientOpenExt("source", "r", &file, source_read, source_write, source_seek, source_close,
                                  source_size, source_map, source_unmap, options);
    TIFFOpenOptionsFree(options);
    // From here on the reads are the picture's, under its own bounds.
    file.opening = false;
    return TiffHandle(tif);
}

}  // namespace trovix::tiff_reading
