#include "shell/memory.h"

#include <climits>
#include <cstdlib>

#include <malloc.h>

namespace trovix::shell {

void keep_large_blocks() {
    // No mappings of their own for large blocks: a freed picture's pages stay
    // mapped and touched for the next frame's. M_MMAP_THRESHOLD cannot be
    // raised past 32 MiB, below a picture, so mapping is turned off instead.
    // Other threads' arenas still map what does not fit in them.
    static_cast<void>(mallopt(M_MMAP_MAX, 0));
    // Nor does a free at the top of the heap hand pages back; give_back_memory does.
    static_cast<void>(mallopt(M_TRIM_THRESHOLD, INT_MAX));
    // glibc serves a request that no bin fits exactly from the smallest free
    // chunk that holds it. Between two frames the freed picture and texture
    // store are one large free span; the file's bytes and any block that
    // lives on would be carved from its start, and the next texture store,
    // no longer fitting behind the next picture, would grow the heap by a
    // third picture. A free chunk below them, kept apart from the top by a
    // block never freed, is smaller and takes those requests instead. Its
    // pages are touched only when used.
    static void* fence = nullptr;
    if (fence != nullptr) return;
    void* room = std::malloc(room_bytes);
    // Seen from outside, so that the compiler keeps the allocation.
    asm volatile("" : : "r"(room) : "memory");
    // Larger than any chunk the start-up leaves free, so that it comes from
    // the top, right above the room; only its first page is ever touched.
    fence = std::malloc(std::size_t{1} << 20);
    std::free(room);
}

std::size_t held_free_bytes() { return mallinfo2().fordblks; }

void give_back_memory() { static_cast<void>(malloc_trim(0)); }

}  // namespace trovix::shell
