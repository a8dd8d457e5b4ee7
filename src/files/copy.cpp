#include "files/copy.h"

#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/fatal.h"
#include "path/path.h"
#include "unique_fd.h"

namespace trovix {
namespace {

constexpr std::string_view copy_failed = "Couldn't move file";

// Large requests keep the number of system calls small for big pictures; the
// kernel moves what it can per call and the loop asks again for the rest.
constexpr std::size_t kernel_copy_chunk = std::size_t{1} << 30;
constexpr std::size_t buffer_copy_chunk = std::size_t{1} << 20;

[[noreturn]] void stop_copy(const ErrorDescription& error,
                            SourceLocation where = SourceLocation::current()) {
    fatal_step(copy_failed, error, where);
}

[[noreturn]] void stop_copy_errno(SourceLocation where = SourceLocation::current()) {
    fatal_step(copy_failed, os_error(errno), where);
}

int open_repeating(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Both files are opened without blocking only to look at what they are; the
// copy itself waits like any other.
void clear_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) stop_copy_errno();
}

bool is_regular_or_folder(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// Opening a fifo without a reader for writing, without blocking, fails with
// ENXIO, as do sockets and device nodes without a device behind them. These are
// the same refusal as a special file that did open, so they get the same report.
bool names_special_file(const char* path) {
    struct stat status;
    return ::stat(path, &status) == 0 && !is_regular_or_folder(status.st_mode);
}

// Asks the file system for room for the whole copy while the earlier copy is
// still whole, so that a copy that cannot fit stops before it is cut. Space
// the earlier copy holds counts, since cutting gives it back. File systems
// that cannot reserve ahead (and sandboxes that deny the call) leave the copy
// to find out as it writes.
void reserve_or_stop(int target, off_t size) {
    if (size <= 0) return;
    int reserved;
    do {
        reserved = ::fallocate(target, FALLOC_FL_KEEP_SIZE, 0, size);
    } while (reserved != 0 && errno == EINTR);
    if (reserved != 0 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG)) stop_copy_errno();
}

enum class KernelCopy { finished, refused };

// Moves bytes inside the kernel from the current offsets of both files. Some
// kernels and file systems refuse (other devices, pseudo files); the caller
// then goes on with reads and writes from wherever this stopped.
KernelCopy copy_in_kernel(int source, int target) {
    bool copied_any = false;
    for (;;) {
        ssize_t copied = ::copy_file_range(source, nullptr, target, nullptr, kernel_copy_chunk, 0);
        if (copied > 0) {
            copied_any = true;
            continue;
        }
        if (copied == 0) {
            // Pseudo files (as in /proc) report a size of zero and yield
            // nothing here although read() gives their content.
            return copied_any ? KernelCopy::finished : KernelCopy::refused;
        }
        switch (errno) {
        case EINTR: continue;
        case EXDEV:
        case ENOSYS:
        case EOPNOTSUPP:
        case EINVAL:
        // Container sandboxes deny unknown system calls with EPERM; a real
        // permission failure shows up again in write().
        case EPERM: return KernelCopy::refused;
        default: stop_copy_errno();
        }
    }
}

void copy_through_buffer(int source, int target) {
    auto buffer = std::make_unique_for_overwrite<char[]>(buffer_copy_chunk);
    for (;;) {
        ssize_t got = ::read(source, buffer.get(), buffer_copy_chunk);
        if (got < 0) {
            if (errno == EINTR) continue;
            stop_copy_errno();
        }
        if (got == 0) return;
        const char* data = buffer.get();
        auto left = static_cast<std::size_t>(got);
        while (left > 0) {
            ssize_t written = ::write(target, data, left);
            if (written < 0) {
                if (errno == EINTR) continue;
                stop_copy_errno();
            }
            if (written == 0) stop_copy(program_error("write zero", "failed to write whole buffer"));
            data += written;
            left -= static_cast<std::size_t>(written);
        }
    }
}

}  // namespace

void copy_image(std::string_view source, std::string_view destination_folder) {
    std::optional<std::string_view> name = final_name(source);
    if (!name) fatal_missing();
    const Path source_path(source);
    const Path target_path = join_path(destination_folder, *name);

    // The listing saw a regular file, but the name may have been replaced since
    // by a fifo, whose open would wait for a writer that never comes.
    // Every way out of copy_image closes both files.
    UniqueFd source_file(open_repeating(source_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (source_file.get() < 0) stop_copy_errno();
    struct stat source_status;
    if (::fstat(source_file.get(), &source_status) != 0) stop_copy_errno();
    if (!S_ISREG(source_status.st_mode)) {
        stop_copy(program_error("invalid input",
                                "the source path is neither a regular file nor a symlink to a regular file"));
    }
    clear_nonblocking(source_file.get());
    const mode_t permissions = source_status.st_mode & 07777;

    // The target is not cut on open: when the destination folder is the source
    // folder under another path, the target is the source itself, and cutting
    // it would lose the user's file. O_NONBLOCK keeps a fifo from hanging the
    // open; O_NOCTTY keeps a terminal from becoming ours.
    UniqueFd target_file(open_repeating(target_path.c_str(),
                                  O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, permissions));
    if (target_file.get() < 0) {
        int open_error = errno;
        if (open_error == ENXIO && names_special_file(target_path.c_str())) {
            stop_copy(program_error("invalid input", "the destination path is not a regular file"));
        }
        stop_copy(os_error(open_error));
    }
    struct stat target_status;
    if (::fstat(target_file.get(), &target_status) != 0) stop_copy_errno();
    if (!S_ISREG(target_status.st_mode)) {
        stop_copy(program_error("invalid input", "the destination path is not a regular file"));
    }
    if (target_status.st_dev == source_status.st_dev && target_status.st_ino == source_status.st_ino) {
        // The destination already holds exactly this file.
        return;
    }

    clear_nonblocking(target_file.get());
    // Set explicitly so that neither the file-creation mask nor the mode of an
    // earlier copy decides the result. Set before anything is cut: where it
    // cannot be set (an earlier copy that another user owns), the copy stops
    // with that copy still whole.
    int changed;
    do {
        changed = ::fchmod(target_file.get(), permissions);
    } while (changed != 0 && errno == EINTR);
    if (changed != 0) stop_copy_errno();

    // Only an earlier copy needs cutting. On ext4, cutting even an empty file
    // to zero marks it as rewritten in place, and its close then starts
    // writeback of everything just copied, which doubles the time of a large
    // copy.
    if (target_status.st_size != 0) {
        reserve_or_stop(target_file.get(), source_status.st_size);
        int cut;
        do {
            cut = ::ftruncate(target_file.get(), 0);
        } while (cut != 0 && errno == EINTR);
        if (cut != 0) stop_copy_errno();
    }

    if (copy_in_kernel(source_file.get(), target_file.get()) == KernelCopy::refused) {
        copy_through_buffer(source_file.get(), target_file.get());
    }
    // Network file systems and quotas may refuse written data only when the
    // file is closed; that is a failed write like any other. EINTR only says
    // that a signal came while the close waited: the descriptor is released
    // and no failure is known. The source was only read, so its close is left
    // to its owner and not checked.
    if (int close_error = target_file.close(); close_error != 0 && close_error != EINTR) {
        stop_copy(os_error(close_error));
    }
}

}  // namespace trovix
