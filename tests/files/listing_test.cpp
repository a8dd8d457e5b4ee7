#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "files/listing.h"

namespace trovix {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// A fresh folder under the system's temporary folder, removed with everything
// in it at the end of the test.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "trovix-listing-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        // A test may have taken the permissions away; give them back so that
        // the folder can be removed.
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
        }
        ::chmod(path_.c_str(), 0700);
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

    std::string file(std::string_view name) const {
        std::string full = *this / name;
        int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + full);
        ::close(fd);
        return full;
    }
    std::string folder(std::string_view name) const {
        std::string full = *this / name;
        std::filesystem::create_directory(full);
        return full;
    }

private:
    std::string path_;
};

TEST(LoadImages, EmptyFolderGivesEmptyList) {
    TempFolder folder;
    EXPECT_THAT(load_images(folder.path()), IsEmpty());
}

TEST(LoadImages, SubfoldersAreNeitherListedNorEntered) {
    TempFolder folder;
    folder.folder("sub");
    folder.file("sub/inside.jpg");
    folder.folder("sub/deeper");
    EXPECT_THAT(load_images(folder.path()), IsEmpty());
}

TEST(LoadImages, ListsOnlyRegularFilesWhateverTheirNames) {
    TempFolder folder;
    const std::string picture = folder.file("a.jpg");
    const std::string hidden = folder.file(".hidden.png");
    const std::string text = folder.file("notes.txt");
    const std::string bare = folder.file("README");
    // Bytes that are not UTF-8 stay exactly as the system gives them.
    const std::string non_utf8 = folder.file("caf\xE9-\xFF\xFE.png");
    const std::string outside = TempFolder().path();  // a folder name that no longer exists is fine here

    folder.folder("sub");
    ASSERT_EQ(::symlink(picture.c_str(), (folder / "link-to-file.jpg").c_str()), 0);
    ASSERT_EQ(::symlink((folder / "sub").c_str(), (folder / "link-to-folder").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (folder / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((folder / "pipe").c_str(), 0600), 0);

    EXPECT_THAT(load_images(folder.path()), UnorderedElementsAre(picture, hidden, text, bare, non_utf8));
}

TEST(LoadImages, JoinsWithExactlyOneSeparator) {
    TempFolder folder;
    folder.file("a.jpg");
    EXPECT_THAT(load_images(folder.path()), UnorderedElementsAre(folder.path() + "/a.jpg"));
    EXPECT_THAT(load_images(folder.path() + "/"), UnorderedElementsAre(folder.path() + "/a.jpg"));
    // The folder's path is used as given, not tidied.
    EXPECT_THAT(load_images(folder.path() + "//"), UnorderedElementsAre(folder.path() + "//a.jpg"));
}

TEST(LoadImages, RootFolderGetsNoDoubledSeparator) {
    // A file of our own in "/" when it may be written (as root in a container);
    // otherwise only the shape of whatever "/" holds is checked.
    std::string own_name;
    if (::access("/", W_OK) == 0) {
        own_name = "trovix-listing-" + std::to_string(::getpid());
        int fd = ::open(("/" + own_name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) ::close(fd);
        else own_name.clear();
    }
    const std::vector<Path> images = load_images("/");
    if (!own_name.empty()) ::unlink(("/" + own_name).c_str());

    for (const Path& image : images) {
        EXPECT_TRUE(image.starts_with('/')) << image;
        EXPECT_FALSE(image.starts_with("//")) << image;
        EXPECT_EQ(image.find('/', 1), std::string::npos) << image;
    }
    if (!own_name.empty()) {
        EXPECT_NE(std::find(images.begin(), images.end(), "/" + own_name), images.end());
    }
}

TEST(LoadImages, FollowsTheFolderItselfThroughALink) {
    TempFolder folder;
    folder.folder("real");
    folder.file("real/a.jpg");
    ASSERT_EQ(::symlink((folder / "real").c_str(), (folder / "via").c_str()), 0);
    EXPECT_THAT(load_images(folder / "via"), UnorderedElementsAre(folder / "via/a.jpg"));
}

TEST(LoadImages, EachCallSeesTheFolderAsItIsNow) {
    TempFolder folder;
    const std::string first = folder.file("1.png");
    EXPECT_THAT(load_images(folder.path()), UnorderedElementsAre(first));
    const std::string second = folder.file("2.png");
    EXPECT_THAT(load_images(folder.path()), UnorderedElementsAre(first, second));
    ::unlink(first.c_str());
    EXPECT_THAT(load_images(folder.path()), UnorderedElementsAre(second));
}

// The report of a failed result naming the listing and the system error.
std::string report_pattern(int errnum, const char* kind) {
    return "^trovix: thread 'main' stopped at src/files/listing\\.cpp:[0-9]+: Operation failed: error " +
           std::to_string(errnum) + " \\(" + kind + "\\): " + std::strerror(errnum) + "\n$";
}

// As root every folder is readable; the death-test child gives up root first.
void drop_root() {
    if (::geteuid() != 0) return;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(77);
}

TEST(LoadImagesDeathTest, MissingFolderStopsTheProgram) {
    TempFolder folder;
    const std::string missing = folder / "gone";
    EXPECT_EXIT(load_images(missing), ::testing::ExitedWithCode(101), report_pattern(ENOENT, "not found"));
}

TEST(LoadImagesDeathTest, FileInPlaceOfTheFolderStopsTheProgram) {
    TempFolder folder;
    const std::string file = folder.file("a.jpg");
    EXPECT_EXIT(load_images(file), ::testing::ExitedWithCode(101), report_pattern(ENOTDIR, "not a directory"));
}

TEST(LoadImagesDeathTest, UnreadableFolderStopsTheProgram) {
    TempFolder folder;
    // The unprivileged child must be able to reach the folder, only not read it.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const std::string locked = folder.folder("locked");
    folder.file("locked/a.jpg");
    ASSERT_EQ(::chmod(locked.c_str(), 0311), 0);
    EXPECT_EXIT(
        {
            drop_root();
            load_images(locked);
        },
        ::testing::ExitedWithCode(101), report_pattern(EACCES, "permission denied"));
}

}  // namespace
}  // namespace trovix
