#include "files/listing.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "files/fatal.h"

namespace trovix {
namespace {

// Owns the entry stream, so that an allocation failure while the list grows
// does not leak the open folder.
class DirectoryStream {
public:
    explicit DirectoryStream(DIR* stream) : stream_(stream) {}
    DirectoryStream(const DirectoryStream&) = delete;
    DirectoryStream& operator=(const DirectoryStream&) = delete;
    ~DirectoryStream() {
        if (stream_ != nullptr) ::closedir(stream_);
    }
    DIR* get() const { return stream_; }
    // Closes now so that a failure to close is reported like every other one.
    int close() {
        int result = ::closedir(stream_);
        stream_ = nullptr;
        return result;
    }

private:
    DIR* stream_;
};

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The entry's type without following a link. The type the entry carries is
// trusted when it is one of the seven the system knows; only otherwise is the
// file system asked, so a listing on ext4, btrfs or tmpfs costs no status
// query per file.
bool is_regular_file(int folder_fd, const dirent& entry) {
    switch (entry.d_type) {
    case DT_REG: return true;
    case DT_FIFO:
    case DT_CHR:
    case DT_DIR:
    case DT_BLK:
    case DT_LNK:
    case DT_SOCK: return false;
    default: break;
    }
    struct stat status;
    if (::fstatat(folder_fd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        fatal_result(os_error(errno));
    }
    return S_ISREG(status.st_mode);
}

}  // namespace

std::vector<Path> load_images(std::string_view folder) {
    std::vector<Path> images;
    // opendir needs a terminated string; the folder path is not guaranteed one.
    const Path folder_path(folder);
    DirectoryStream stream(::opendir(folder_path.c_str()));
    if (stream.get() == nullptr) fatal_result(os_error(errno));
    const int folder_fd = ::dirfd(stream.get());

    // Most folders under review hold dozens of files: skip the first few
    // regrowths of the list.
    images.reserve(64);
    for (;;) {
        // readdir gives null both at the end and on an error; only errno tells
        // them apart, so it is cleared before every call.
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) fatal_result(os_error(errno));
            break;
        }
        if (is_dot_or_dot_dot(entry->d_name)) continue;
        if (!is_regular_file(folder_fd, *entry)) continue;

        // join_path sizes the string once; the result is moved into the list.
        images.push_back(join_path(folder, entry->d_name));
    }
    if (stream.close() != 0) fatal_result(os_error(errno));
    return images;
}

}  // namespace trovix
