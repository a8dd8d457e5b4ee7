#include "shell/memory.h"

#include <climits>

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
}

std::size_t held_free_bytes() { return mallinfo2().fordblks; }

void give_back_memory() { static_cast<void>(malloc_trim(0)); }

}  // namespace trovix::shell
