#include "files/fatal.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace trovix {
namespace {

std::string_view kind_of(int errnum) {
    switch (errnum) {
    case ENOENT: return "not found";
    case EACCES:
    case EPERM: return "permission denied";
    case EEXIST: return "already exists";
    case EISDIR: return "is a directory";
    case ENOTDIR: return "not a directory";
    case ENOTEMPTY: return "directory not empty";
    case ENOSPC: return "storage full";
    case EDQUOT: return "quota exceeded";
    case EFBIG: return "file too large";
    case EROFS: return "read-only file system";
    case EINTR: return "interrupted";
    case EINVAL: return "invalid input";
    case EAGAIN: return "would block";
    case ENOMEM: return "out of memory";
    case EMFILE:
    case ENFILE: return "too many open files";
    case ELOOP: return "too many links";
    case ENAMETOOLONG: return "name too long";
    case EXDEV: return "cross-device link";
    case ETXTBSY: return "executable file busy";
    case EBUSY: return "resource busy";
    case EIO: return "input/output error";
    case ESTALE: return "stale network file handle";
    default: return "other";
    }
}

// The build maps the source tree's folder away (-ffile-prefix-map), so the
// compiler gives the file relative to the source tree ("src/files/copy.cpp"),
// and the report reads the same on every machine. A map of that folder to "."
// leaves a leading "./"; a compiler cache may pass the file relative to the
// build folder instead ("../src/files/copy.cpp"), and the build folders sit
// inside the source tree, so the leading steps up lead back to its root.
std::string_view source_relative(std::string_view file) {
    while (file.starts_with("./")) file.remove_prefix(2);
    while (file.starts_with("../")) file.remove_prefix(3);
    return file;
}

[[noreturn]] void stop(std::string_view message, SourceLocation where) {
    std::string report = fatal_report(message, where);
    report += '\n';
    // write(2) rather than stdio: nothing is buffered that could be lost at _exit.
    const char* data = report.data();
    std::size_t left = report.size();
    while (left > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    ::_exit(101);
}

}  // namespace

ErrorDescription os_error(int errnum) {
    return {errnum, std::string(kind_of(errnum)), std::strerror(errnum)};
}

ErrorDescription program_error(std::string_view kind, std::string_view text) {
    return {std::nullopt, std::string(kind), std::string(text)};
}

std::string describe(const ErrorDescription& error) {
    if (error.os_code) {
        return "error " + std::to_string(*error.os_code) + " (" + error.kind + "): " + error.text;
    }
    return error.kind + ": " + error.text;
}

std::string fatal_report(std::string_view message, SourceLocation where) {
    std::string report = "trovix: thread 'main' stopped at ";
    report += source_relative(where.file);
    report += ':';
    report += std::to_string(where.line);
    report += ": ";
    report += message;
    return report;
}

void fatal_step(std::string_view step, const ErrorDescription& error, SourceLocation where) {
    stop(std::string(step) + ": " + describe(error), where);
}

void fatal_result(const ErrorDescription& error, SourceLocation where) {
    stop(std::string(failed_result_text) + ": " + describe(error), where);
}

void fatal_missing(SourceLocation where) { stop(missing_value_text, where); }

}  // namespace trovix
