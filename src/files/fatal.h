#pragma once
// The fatal stop: one report on standard error, then exit status 101.
//
// The report names the thread, the place in the source and a message. A message
// is either a fixed text for the step ("Couldn't move file: <error>"), the fixed
// text for a failed result ("<failed-result text>: <error>"), or the fixed text
// for a missing value alone.

#include <optional>
#include <string>
#include <string_view>

namespace trovix {

// Where a fatal stop was called. Filled in by the default argument of the
// fatal functions; built on the compiler builtins because not every compiler
// the project builds with (clang 14 for fuzzing) offers std::source_location.
struct SourceLocation {
    const char* file = __builtin_FILE();
    unsigned line = __builtin_LINE();
    static SourceLocation current(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        return {file, line};
    }
};

// An error as the report describes it: a system error carries its number, every
// error a kind (a short lower-case name) and a text.
struct ErrorDescription {
    std::optional<int> os_code;
    std::string kind;
    std::string text;
};

// Describes the system error `errnum` (an errno value): its number, its kind and
// the operating system's text for that number.
ErrorDescription os_error(int errnum);

// Describes an error that the program raises itself.
ErrorDescription program_error(std::string_view kind, std::string_view text);

// "error 2 (not found): No such file or directory", or "invalid input: <text>".
std::string describe(const ErrorDescription& error);

inline constexpr std::string_view failed_result_text = "Operation failed";
inline constexpr std::string_view missing_value_text = "A required value was missing";

// "<step>: <error>", e.g. fatal_step("Couldn't move file", os_error(ENOENT)).
[[noreturn]] void fatal_step(std::string_view step, const ErrorDescription& error,
                             SourceLocation where = SourceLocation::current());

// "<failed-result text>: <error>".
[[noreturn]] void fatal_result(const ErrorDescription& error,
                               SourceLocation where = SourceLocation::current());

// The missing-value text alone.
[[noreturn]] void fatal_missing(SourceLocation where = SourceLocation::current());

// The whole report line, without writing it; exposed for tests.
std::string fatal_report(std::string_view message, SourceLocation where);

}  // namespace trovix
