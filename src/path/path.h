#pragma once
// File paths are byte strings exactly as the operating system gives them; no
// text encoding is assumed anywhere but in display_text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trovix {

using Path = std::string;

// The components of a path: a leading "/" is a root component of its own;
// empty components (doubled or trailing "/") are dropped; "." is dropped except
// as the first component of a relative path; ".." is kept and never resolved.
std::vector<std::string_view> path_components(std::string_view path);

// The last component when it is a name: none for "", "/", "." alone or a path
// ending in "..". "a/b/" and "a/b/." both give "b".
std::optional<std::string_view> final_name(std::string_view path);

// The folder, then one "/" unless the folder is empty or already ends in "/",
// then the name, byte for byte.
Path join_path(std::string_view folder, std::string_view name);

// Equal by components, byte for byte, without consulting the file system.
bool same_folder(std::string_view a, std::string_view b);

// The path as UTF-8 text, each ill-formed byte sequence shown as U+FFFD.
std::string display_text(std::string_view path);

// Whether the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace trovix
