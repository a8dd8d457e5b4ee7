#pragma once
// Large buffers on huge pages. A picture buffer is fresh memory whenever the
// allocator maps it anew: on every load in a plain process (the tools, the
// benchmarks), where glibc maps large blocks and unmaps them on free, and in
// the window after an idle trim, which otherwise keeps them in its heap
// between frames (shell/memory.h). The page faults of touching such memory in
// 4 KiB pages cost more than decoding a smooth JPEG; in 2 MiB pages they cost
// a few hundred times fewer faults. Only the whole 2 MiB pages inside the
// buffer are marked, so nothing outside it becomes resident.

#include <cstddef>
#include <cstdint>

#include <sys/mman.h>

namespace trovix {

inline void prefer_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    if (size < 2 * huge_page) return;
    const auto start = (reinterpret_cast<std::uintptr_t>(data) + huge_page - 1) & ~(huge_page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge_page - 1);
    // Advice only: without transparent huge pages nothing changes.
    if (end > start) static_cast<void>(::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE));
}

}  // namespace trovix
