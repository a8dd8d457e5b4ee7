#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files/fatal.h"
#include "files/copy.h"
#include "path/path.h"

// File systems that refuse written data only at close (network file systems,
// quotas) are stood in for by this test's own close(), which the copy's calls
// reach because the test program defines it. Once armed, in a child only, a
// close of a descriptor whose path ends with `failing_close_suffix` really
// closes and then reports `failing_close_error`; every other close passes.
namespace {
char failing_close_suffix[64] = "";
int failing_close_error = 0;
// Set in a child: the kernel refuses its in-kernel copy, as between two
// file systems.
bool refuse_kernel_copy = false;

bool names_failing_file(int fd) {
    if (failing_close_suffix[0] == '\0') return false;
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t length = ::readlink(link, path, sizeof path - 1);
    if (length < 0) return false;
    path[length] = '\0';
    const std::size_t suffix_length = std::strlen(failing_close_suffix);
    return static_cast<std::size_t>(length) >= suffix_length &&
           std::strcmp(path + length - suffix_length, failing_close_suffix) == 0;
}
}  // namespace

extern "C" int close(int fd) {
    static const auto real_close = reinterpret_cast<int (*)(int)>(::dlsym(RTLD_NEXT, "close"));
    const bool fail = names_failing_file(fd);
    const int closed = real_close(fd);
    if (fail && closed == 0) {
        errno = failing_close_error;
        return -1;
    }
    return closed;
}

extern "C" ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, std::size_t length,
                                   unsigned flags) {
    static const auto real_copy = reinterpret_cast<ssize_t (*)(int, off64_t*, int, off64_t*, std::size_t, unsigned)>(
        ::dlsym(RTLD_NEXT, "copy_file_range"));
    if (refuse_kernel_copy) {
        errno = EXDEV;
        return -1;
    }
    return real_copy(in, in_offset, out, out_offset, length, flags);
}

namespace trovix {
namespace {

// Arms the failing close in the child that runs the copy.
std::function<void()> fail_close_of(const char* path_suffix, int error) {
    return [=] {
        std::snprintf(failing_close_suffix, sizeof failing_close_suffix, "%s", path_suffix);
        failing_close_error = error;
    };
}

// Every copy runs in a child: a fatal stop ends only the child, and its exit
// status and report are what the user would see.
struct Outcome {
    int status = 0;
    std::string report;

    bool returned() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool stopped() const { return WIFEXITED(status) && WEXITSTATUS(status) == 101; }
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
    if (WIFSIGNALED(outcome.status)) out << "killed by signal " << WTERMSIG(outcome.status);
    else out << "exit status " << WEXITSTATUS(outcome.status);
    return out << ", stderr: \"" << outcome.report << "\"";
}

Outcome run_copy(const Path& source, const Path& destination, const std::function<void()>& prepare_child = {}) {
    std::fflush(nullptr);
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0) std::abort();
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipe_ends[1], STDERR_FILENO);
        // A copy that blocks (a fifo, a device) shows up as SIGALRM instead of
        // hanging the suite.
        ::alarm(20);
        if (prepare_child) prepare_child();
        copy_image(source, destination);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    Outcome outcome;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)) {
        if (got > 0) outcome.report.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_ends[0]);
    while (::waitpid(child, &outcome.status, 0) < 0 && errno == EINTR) {
    }
    return outcome;
}

std::string system_error(int errnum, const char* kind) {
    return "error " + std::to_string(errnum) + " (" + kind + "): " + std::strerror(errnum);
}

std::string copy_failure(const std::string& description) { return "Couldn't move file: " + description; }

void expect_stop(const Outcome& outcome, const std::string& message) {
    EXPECT_TRUE(outcome.stopped()) << outcome;
    // One line, ending with the message.
    EXPECT_TRUE(outcome.report.ends_with(": " + message + "\n")) << outcome.report;
    EXPECT_EQ(outcome.report.find('\n'), outcome.report.size() - 1) << outcome.report;
}

void write_file(const Path& path, const std::string& bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::optional<std::string> read_file(const Path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    ssize_t got;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return bytes;
}

struct stat status_of(const Path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

std::string random_bytes(std::size_t size) {
    std::mt19937_64 generator(size);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(generator());
    return bytes;
}

std::vector<std::string> entries(const Path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
}

class TempDir {
public:
    explicit TempDir(const char* parent = "/tmp") {
        std::string pattern = std::string(parent) + "/trovix-copy-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        path_ = pattern;
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    bool made() const { return !path_.empty(); }
    const Path& path() const { return path_; }

private:
    Path path_;
};

// The copy through the buffer: the source on another file system than the
// destination where /dev/shm is one, and the in-kernel copy refused in the
// child, as kernels from 5.19 refuse it between file systems (older ones
// copy across them).
enum class SourceFs { same, tmpfs };

bool tmpfs_is_separate() {
    struct stat shm, tmp;
    return ::stat("/dev/shm", &shm) == 0 && ::stat("/tmp", &tmp) == 0 && S_ISDIR(shm.st_mode) &&
           shm.st_dev != tmp.st_dev && ::access("/dev/shm", W_OK) == 0;
}

// A source folder holding one picture and an empty destination folder.
struct Scene {
    explicit Scene(SourceFs fs, std::string name = "a.png", std::string bytes = "picture bytes\n")
        : other_fs(fs == SourceFs::tmpfs && tmpfs_is_separate() ? "/dev/shm" : "/tmp"),
          refuses_kernel_copy(fs == SourceFs::tmpfs),
          content(std::move(bytes)) {
        src = (fs == SourceFs::tmpfs ? other_fs.path() : root.path()) + "/src";
        dest = root.path() + "/dest";
        source = src + "/" + name;
        target = dest + "/" + name;
        EXPECT_EQ(::mkdir(src.c_str(), 0755), 0);
        EXPECT_EQ(::mkdir(dest.c_str(), 0755), 0);
        write_file(source, content, 0644);
        age(source);
    }

    // Gives the file a time long past, so that a fresh time on a copy or on
    // the source itself stands out.
    static void age(const Path& path) {
        const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }

    void expect_source_intact() const {
        EXPECT_EQ(read_file(source), content) << "the source changed";
        EXPECT_EQ(status_of(source).st_mtim.tv_sec, 1000000000) << "the source was written";
    }

    ~Scene() {
        if (held_open >= 0) ::close(held_open);
    }

    // What the child does before the copy, with the kernel's copy refused
    // where the scene needs that.
    std::function<void()> in_child(std::function<void()> prepare) const {
        return [prepare = std::move(prepare), refuse = refuses_kernel_copy] {
            refuse_kernel_copy = refuse;
            if (prepare) prepare();
        };
    }

    TempDir root;
    TempDir other_fs;
    bool refuses_kernel_copy;
    Path src, dest, source, target;
    std::string content;
    int held_open = -1;
};

timespec coarse_now() {
    timespec now;
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool not_before(const timespec& a, const timespec& b) {
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec >= b.tv_nsec);
}

struct CopyCase {
    const char* label;
    std::string name;
    std::string content;
    mode_t mode;
    mode_t umask = 022;
    std::optional<std::string> earlier_copy = std::nullopt;
    const char* destination_suffix = "";
    SourceFs source_fs = SourceFs::same;
};

void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.label; }

class CopyImageCopies : public testing::TestWithParam<CopyCase> {};

TEST_P(CopyImageCopies, TheBytesAndAllPermissionBits) {
    const CopyCase& c = GetParam();
    Scene scene(c.source_fs, c.name, c.content);
    ASSERT_EQ(::chmod(scene.source.c_str(), c.mode), 0);

    ino_t earlier_inode = 0;
    const Path other_link = scene.root.path() + "/other-link";
    if (c.earlier_copy) {
        write_file(scene.target, *c.earlier_copy, 0600);
        ASSERT_EQ(::link(scene.target.c_str(), other_link.c_str()), 0);
        earlier_inode = status_of(scene.target).st_ino;
    }

    const timespec before = coarse_now();
    Outcome outcome =
        run_copy(scene.source, scene.dest + c.destination_suffix, scene.in_child([&] { ::umask(c.umask); }));
    ASSERT_TRUE(outcome.returned()) << outcome;
    EXPECT_EQ(outcome.report, "");

    EXPECT_EQ(entries(scene.dest), std::vector<std::string>{c.name});
    EXPECT_EQ(read_file(scene.target), c.content);
    const struct stat target = status_of(scene.target);
    EXPECT_EQ(target.st_mode & 07777, c.mode) << std::oct << (target.st_mode & 07777);
    EXPECT_TRUE(not_before(target.st_mtim, before)) << "the copy keeps an older modification time";
    scene.expect_source_intact();
    if (c.earlier_copy) {
        // Overwritten in place: the same file, and its other names see the new bytes.
        EXPECT_EQ(target.st_ino, earlier_inode);
        EXPECT_EQ(read_file(other_link), c.content);
    }
}

const std::string big = random_bytes((3 << 20) + 5);

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyImageCopies,
    testing::Values(CopyCase{.label = "empty", .name = "empty.png", .content = "", .mode = 0644},
                    CopyCase{.label = "executable_under_umask_077",
                             .name = "run.png",
                             .content = "abc",
                             .mode = 0755,
                             .umask = 077},
                    CopyCase{.label = "set_id_and_sticky_bits", .name = "bits.png", .content = "abc", .mode = 07755},
                    CopyCase{.label = "over_a_longer_earlier_copy",
                             .name = "a.png",
                             .content = "new",
                             .mode = 0640,
                             .earlier_copy = "an earlier, longer copy"},
                    CopyCase{.label = "name_that_is_not_text",
                             .name = "\xff\xfe\x80 \xc3.png",
                             .content = "bytes",
                             .mode = 0644},
                    CopyCase{.label = "destination_with_trailing_slash",
                             .name = "a.png",
                             .content = "x",
                             .mode = 0644,
                             .destination_suffix = "/"},
                    CopyCase{.label = "several_megabytes", .name = "big.png", .content = big, .mode = 0600},
                    CopyCase{.label = "from_another_file_system",
                             .name = "big.png",
                             .content = big,
                             .mode = 0644,
                             .earlier_copy = "earlier",
                             .source_fs = SourceFs::tmpfs}),
    [](const testing::TestParamInfo<CopyCase>& info) { return std::string(info.param.label); });

// The source is only read: a failure to close it loses nothing, and the
// finished copy stands.
TEST(CopyImage, IgnoresAFailedCloseOfTheSource) {
    Scene scene(SourceFs::same);
    Outcome outcome = run_copy(scene.source, scene.dest, fail_close_of("/src/a.png", EIO));
    ASSERT_TRUE(outcome.returned()) << outcome;
    EXPECT_EQ(read_file(scene.target), scene.content);
    scene.expect_source_intact();
}

// Pseudo files claim a size of zero; depending on the kernel, the in-kernel
// copy refuses them or copies nothing, and their bytes only come through read().
TEST(CopyImage, CopiesAPseudoFileWhole) {
    TempDir dest;
    ASSERT_TRUE(dest.made());
    const std::optional<std::string> expected = read_file("/proc/version");
    if (!expected || expected->empty()) GTEST_SKIP() << "no /proc/version";
    Outcome outcome = run_copy("/proc/version", dest.path());
    ASSERT_TRUE(outcome.returned()) << outcome;
    EXPECT_EQ(read_file(dest.path() + "/version"), expected);
}

// When the destination folder holds the source itself, cutting the target
// would empty the user's file before it is read.
TEST(CopyImage, LeavesTheSourceAloneWhenTheTargetIsTheSourceItself) {
    struct Setup {
        const char* label;
        std::function<Path(Scene&)> destination;
    } setups[] = {
        {"a link to the source folder",
         [](Scene& scene) {
             Path link = scene.root.path() + "/link";
             EXPECT_EQ(::symlink(scene.src.c_str(), link.c_str()), 0);
             return link;
         }},
        {"a folder holding a hard link to the source",
         [](Scene& scene) {
             EXPECT_EQ(::link(scene.source.c_str(), scene.target.c_str()), 0);
             return scene.dest;
         }},
    };
    for (const auto& setup : setups) {
        SCOPED_TRACE(setup.label);
        Scene scene(SourceFs::same);
        Path destination = setup.destination(scene);
        Outcome outcome = run_copy(scene.source, destination);
        EXPECT_TRUE(outcome.returned()) << outcome;
        scene.expect_source_intact();
    }
}

// Every failure stops the program with the report, never with a signal or a
// hang, and never changes the source.
struct FailureCase {
    const char* label;
    std::function<void(Scene&)> prepare;
    std::string message;
    std::function<void(const Scene&)> check_after = {};
    std::function<void()> prepare_child = {};
    SourceFs source_fs = SourceFs::same;
    std::function<Path(const Scene&)> source = [](const Scene& scene) { return scene.source; };
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.label; }

class CopyImageStops : public testing::TestWithParam<FailureCase> {};

TEST_P(CopyImageStops, WithTheReportAndTheSourceIntact) {
    const FailureCase& c = GetParam();
    Scene scene(c.source_fs, "a.png", random_bytes((3 << 20) + 5));
    c.prepare(scene);
    struct stat source_status;
    const bool source_is_file = ::lstat(scene.source.c_str(), &source_status) == 0 && S_ISREG(source_status.st_mode);

    Outcome outcome = run_copy(c.source(scene), scene.dest, scene.in_child(c.prepare_child));
    expect_stop(outcome, c.message);
    if (source_is_file) scene.expect_source_intact();
    if (c.check_after) c.check_after(scene);
}

void expect_destination_empty(const Scene& scene) { EXPECT_EQ(entries(scene.dest), std::vector<std::string>{}); }

void make_fifo(Scene& scene) { ASSERT_EQ(::mkfifo(scene.target.c_str(), 0644), 0); }

// The copy as a user without special rights, also when the suite runs as root.
constexpr uid_t unprivileged_id = 65534;

void hand_to_unprivileged_user(Scene& scene) {
    if (::geteuid() != 0) return;
    ASSERT_EQ(::chmod(scene.root.path().c_str(), 0755), 0);
    for (const Path& path : {scene.src, scene.dest, scene.source, scene.target}) {
        ASSERT_EQ(::chown(path.c_str(), unprivileged_id, unprivileged_id), 0) << path;
    }
}

void become_unprivileged_user() {
    if (::geteuid() != 0) return;
    if (::setgroups(0, nullptr) != 0 || ::setgid(unprivileged_id) != 0 || ::setuid(unprivileged_id) != 0) {
        std::perror("dropping rights");
        ::_exit(3);
    }
}

// The file-size limit lands in the middle of the copy.
constexpr rlim_t size_limit = 1 << 20;

void limit_file_size() {
    // Ignored, SIGXFSZ turns into the EFBIG error that the copy reports.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{size_limit, size_limit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
}

void expect_partial_prefix(const Scene& scene) {
    const std::optional<std::string> written = read_file(scene.target);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->size(), size_limit);
    EXPECT_TRUE(scene.content.starts_with(*written)) << "the partial copy is not the source's start";
}

const std::string not_regular_source =
    copy_failure("invalid input: the source path is neither a regular file nor a symlink to a regular file");
const std::string not_regular_destination = copy_failure("invalid input: the destination path is not a regular file");

INSTANTIATE_TEST_SUITE_P(
    Cases, CopyImageStops,
    testing::Values(
        FailureCase{.label = "no_final_name",
                    .prepare = [](Scene&) {},
                    .message = std::string(missing_value_text),
                    .check_after = expect_destination_empty,
                    .source = [](const Scene& scene) { return scene.src + "/.."; }},
        FailureCase{.label = "missing_source",
                    .prepare = [](Scene& scene) { ASSERT_EQ(::unlink(scene.source.c_str()), 0); },
                    .message = copy_failure(system_error(ENOENT, "not found")),
                    .check_after = expect_destination_empty},
        FailureCase{.label = "source_replaced_by_folder",
                    .prepare =
                        [](Scene& scene) {
                            ASSERT_EQ(::unlink(scene.source.c_str()), 0);
                            ASSERT_EQ(::mkdir(scene.source.c_str(), 0755), 0);
                        },
                    .message = not_regular_source,
                    .check_after = expect_destination_empty},
        FailureCase{.label = "source_replaced_by_fifo",
                    .prepare =
                        [](Scene& scene) {
                            ASSERT_EQ(::unlink(scene.source.c_str()), 0);
                            ASSERT_EQ(::mkfifo(scene.source.c_str(), 0644), 0);
                        },
                    .message = not_regular_source,
                    .check_after = expect_destination_empty},
        FailureCase{.label = "missing_destination_folder",
                    .prepare = [](Scene& scene) { ASSERT_EQ(::rmdir(scene.dest.c_str()), 0); },
                    .message = copy_failure(system_error(ENOENT, "not found")),
                    .check_after =
                        [](const Scene& scene) { EXPECT_FALSE(std::filesystem::exists(scene.dest)); }},
        FailureCase{.label = "folder_under_the_name",
                    .prepare = [](Scene& scene) { ASSERT_EQ(::mkdir(scene.target.c_str(), 0755), 0); },
                    .message = copy_failure(system_error(EISDIR, "is a directory")),
                    .check_after =
                        [](const Scene& scene) { EXPECT_TRUE(entries(scene.target).empty()); }},
        FailureCase{.label = "fifo_without_reader",
                    .prepare = make_fifo,
                    .message = not_regular_destination,
                    .check_after =
                        [](const Scene& scene) { EXPECT_TRUE(S_ISFIFO(status_of(scene.target).st_mode)); }},
        FailureCase{.label = "fifo_with_reader",
                    .prepare =
                        [](Scene& scene) {
                            make_fifo(scene);
                            // Held open by this process while the child copies.
                            scene.held_open = ::open(scene.target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                            ASSERT_GE(scene.held_open, 0);
                        },
                    .message = not_regular_destination,
                    .check_after =
                        [](const Scene& scene) {
                            int reader = ::open(scene.target.c_str(), O_RDONLY | O_NONBLOCK);
                            char byte;
                            EXPECT_LE(::read(reader, &byte, 1), 0) << "bytes were written into the fifo";
                            ::close(reader);
                        }},
        FailureCase{.label = "link_to_a_device",
                    .prepare =
                        [](Scene& scene) { ASSERT_EQ(::symlink("/dev/null", scene.target.c_str()), 0); },
                    .message = not_regular_destination},
        FailureCase{.label = "read_only_earlier_copy_as_unprivileged_user",
                    .prepare =
                        [](Scene& scene) {
                            ASSERT_EQ(::chmod(scene.source.c_str(), 0444), 0);
                            write_file(scene.target, "earlier copy", 0444);
                            hand_to_unprivileged_user(scene);
                        },
                    .message = copy_failure(system_error(EACCES, "permission denied")),
                    .check_after =
                        [](const Scene& scene) { EXPECT_EQ(read_file(scene.target), "earlier copy"); },
                    .prepare_child = become_unprivileged_user},
        // The data is written whole; only the close of the target refuses it.
        FailureCase{.label = "target_close_over_quota",
                    .prepare = [](Scene&) {},
                    .message = copy_failure(system_error(EDQUOT, "quota exceeded")),
                    .prepare_child = fail_close_of("/dest/a.png", EDQUOT)},
        FailureCase{.label = "target_close_input_output_error",
                    .prepare = [](Scene&) {},
                    .message = copy_failure(system_error(EIO, "input/output error")),
                    .prepare_child = fail_close_of("/dest/a.png", EIO)},
        FailureCase{.label = "file_size_limit",
                    .prepare = [](Scene&) {},
                    .message = copy_failure(system_error(EFBIG, "file too large")),
                    .check_after = expect_partial_prefix,
                    .prepare_child = limit_file_size},
        FailureCase{.label = "file_size_limit_from_another_file_system",
                    .prepare = [](Scene&) {},
                    .message = copy_failure(system_error(EFBIG, "file too large")),
                    .check_after = expect_partial_prefix,
                    .prepare_child = limit_file_size,
                    .source_fs = SourceFs::tmpfs}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.label); });

// Two failures that can be seen coming stop the copy before the earlier copy
// is cut: neither may cost the user the file that was already there.
TEST(CopyImage, KeepsTheEarlierCopyWhenItsPermissionsCannotBeSet) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the earlier copy to another user";
    Scene scene(SourceFs::same);
    // A shared, sticky folder that anyone may write to, holding a writable
    // earlier copy that belongs to someone else.
    ASSERT_EQ(::chmod(scene.root.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(scene.dest.c_str(), 01777), 0);
    for (const Path& path : {scene.src, scene.source}) ASSERT_EQ(::chown(path.c_str(), unprivileged_id, unprivileged_id), 0);
    write_file(scene.target, "earlier copy", 0666);

    Outcome outcome = run_copy(scene.source, scene.dest, become_unprivileged_user);
    expect_stop(outcome, copy_failure(system_error(EPERM, "permission denied")));
    EXPECT_EQ(read_file(scene.target), "earlier copy");
    EXPECT_EQ(status_of(scene.target).st_mode & 07777, 0666u);
    scene.expect_source_intact();
}

TEST(CopyImage, KeepsTheEarlierCopyWhenTheNewOneCannotFit) {
    Scene scene(SourceFs::same, "a.png", random_bytes((3 << 20) + 5));
    // A small file system of its own for the destination folder.
    if (::mount("tmpfs", scene.dest.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
    }
    struct Unmount {
        const Path& at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{scene.dest};
    const std::string earlier = random_bytes(1 << 20);
    write_file(scene.target, earlier, 0644);
    // Leaves about half a mebibyte: less than the copy needs even once the
    // earlier copy's room is given back.
    write_file(scene.dest + "/filler", std::string((5 << 20) / 2, 'f'), 0644);

    Outcome outcome = run_copy(scene.source, scene.dest);
    expect_stop(outcome, copy_failure(system_error(ENOSPC, "storage full")));
    const std::optional<std::string> left = read_file(scene.target);
    ASSERT_TRUE(left.has_value());
    EXPECT_TRUE(*left == earlier) << "the earlier copy was cut: " << left->size() << " bytes left";
    scene.expect_source_intact();
}

}  // namespace
}  // namespace trovix
