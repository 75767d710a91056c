// Lexical operations on slash-separated file paths.
//
// Nothing here touches the file system except Abs (the working directory)
// and EvalSymlinks (the links on the way).
// The rules are those of a POSIX path: "/" separates elements, "." is the
// current element and ".." its parent. Clean gives the shortest equivalent
// path by lexical processing alone:
//   - doubled slashes are collapsed, "." elements are dropped;
//   - a ".." element removes the element before it; at the start of a
//     rooted path it is dropped, at the start of a relative path it stays;
//   - no trailing slash survives except for "/" itself; an empty result
//     becomes ".".
// All functions are pure and safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::filepath {

std::string Clean(std::string_view path);

// Joins the non-empty elements with "/" and cleans the result; "" when
// every element is empty.
std::string Join(std::initializer_list<std::string_view> elems);

// Everything but the last element, cleaned ("." for a bare name).
std::string Dir(std::string_view path);
// The last element, trailing slashes ignored; "." for "", "/" for "/".
std::string Base(std::string_view path);

bool IsAbs(std::string_view path);

// The path relative to base such that Join(base, result) == Clean(target);
// nullopt when one is rooted and the other is not, or when base holds a ".."
// element that cannot be walked back.
std::optional<std::string> Rel(std::string_view base, std::string_view target);

// The path made absolute against the working directory, cleaned.
base::Result<std::string> Abs(std::string_view path);

// The path with every symbolic link on the way resolved, its last element
// included, made absolute and cleaned (realpath(3)). The path must exist.
// Errors carry the errno (base::ErrnoOf).
base::Result<std::string> EvalSymlinks(std::string_view path);

// Whether rel, a cleaned relative path, climbs above its base: ".." or
// beginning with "../".
bool EscapesBase(std::string_view rel);

}  // namespace platform::filepath
