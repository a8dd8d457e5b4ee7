#pragma once
// The memory of large blocks between frames. Every review frame allocates and
// frees a picture of width × height × 4 bytes and, inside the OpenGL driver,
// a texture store as large. glibc hands blocks that large out as fresh
// mappings and unmaps them on free, so each frame would page-fault the whole
// picture in twice again; with a software renderer on a virtual machine that
// costs more than the decode. So large blocks stay in the heap while frames
// come, and the heap is trimmed once after the window has been left alone.
// The picture library's huge-page advice (picture/huge_pages.h) covers what
// is still fresh memory: the first frame, the first after a trim, and every
// load outside the window.

#include <cstddef>
#include <optional>

namespace trovix::shell {

// Process-wide: large blocks come from the heap and freeing never shrinks it.
// Called once, after the first frame: what the start-up and that frame keep
// for good (the font atlas, the renderer's state) then lies below the room,
// which stays free for the blocks that live within a frame.
void keep_large_blocks();

// The free chunk keep_large_blocks leaves below the pictures for the blocks
// allocated between them: a JPEG file of a 24 MP camera picture fits.
inline constexpr std::size_t room_bytes = std::size_t{16} << 20;

// Free bytes the allocator holds in its heaps (mallinfo2's count).
std::size_t held_free_bytes();

// Gives the heaps' free pages back to the system (malloc_trim).
void give_back_memory();

// When to give memory back: after frames that left a large amount free, the
// window waits for events at most `quiet_ms`; once that passes without one,
// it trims, and then waits without limit until the next frame.
class IdleTrim {
public:
    // Less than this free is not worth a wake-up: the toolkit's own churn.
    static constexpr std::size_t worth_trimming = std::size_t{32} << 20;
    // Keys come every second or two while someone sorts; memory is kept
    // through such pauses and given back after a longer one.
    static constexpr int quiet_ms = 5000;

    void frame_drawn(std::size_t free_bytes) { pending_ = free_bytes >= worth_trimming; }
    // How long the next wait for events may last before trimming; nothing
    // when it may last forever.
    std::optional<int> wait_limit_ms() const {
        return pending_ ? std::optional<int>(quiet_ms) : std::nullopt;
    }
    void trimmed() { pending_ = false; }

private:
    bool pending_ = false;
};

}  // namespace trovix::shell
