#pragma once
// Owns one open file descriptor and closes it on every way out of its scope.
// Header only: both the picture loader and the copy use it, and neither
// library may depend on the other.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace trovix {

class UniqueFd {
public:
    UniqueFd() = default;
    // Takes `fd`, which may be negative (a failed open): then nothing is owned.
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            close_owned();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~UniqueFd() { close_owned(); }

    int get() const { return fd_; }

    // Closes the descriptor now and returns 0 or the close's errno, for a
    // caller whose written data is only safe once the close succeeded (a
    // network or quota-bound file system may refuse the data there). The
    // descriptor is released either way, so a failed close is never repeated.
    int close() {
        if (fd_ < 0) return 0;
        int closed = ::close(std::exchange(fd_, -1));
        return closed == 0 ? 0 : errno;
    }

private:
    // A close error cannot be acted on in a destructor: the descriptor is
    // gone either way. Callers that write and must know use close().
    void close_owned() {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd_ = -1;
};

}  // namespace trovix
