#pragma once
// File-name patterns, expanded by our own code so every platform behaves alike.
//
// A pattern is a path whose elements may hold wildcards, each matching within one element:
//   *        any run of characters, the empty run included (a leading "." is not special)
//   ?        exactly one character (a whole UTF-8 character)
//   [set]    one character of the set: single characters and ranges such as a-z; "^" or "!" first
//            negates the set; "]" right after the opening "[" (or its negation) and "-" first or
//            last stand for themselves
// There is no escape character ("\" separates elements on Windows); write [*], [?] or [[] for a
// literal wildcard character. An unclosed "[" or a range whose ends are reversed makes the pattern
// malformed.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/utils/text/errors.h"

namespace agent::utils {

// Whether one path element `name` matches the one-element pattern `pattern`. Error when the
// pattern is malformed.
Result<bool> matchPathElement(std::string_view pattern, std::string_view name);

// Whether `path` is one that expanding `pattern` can give: the same number of elements, each
// wildcard element matching its name and every other element equal. Error when the pattern is
// malformed.
Result<bool> matchPath(std::string_view pattern, std::string_view path);

// Expands `pattern` ("/" already turned into the platform's separator, or not: both are accepted
// where the platform accepts both). Matches come per directory in lexical (byte) order; each is
// the pattern with its wildcard elements replaced by the names found, so a relative pattern gives
// relative paths. A pattern without wildcards yields itself when the path exists. Directories
// that cannot be read contribute nothing. Error only when the pattern is malformed, checked before
// any directory is read.
Result<std::vector<std::string>> expandPattern(std::string_view pattern);

// The names of a folder's entries in lexical (byte) order; empty when it cannot be read.
using FolderNames = std::function<const std::vector<std::string>&(const std::string& dir)>;
// The same, with the folders' names from `names`, which may hand out what an earlier call read.
Result<std::vector<std::string>> expandPattern(std::string_view pattern, const FolderNames& names);
// A folder's entries read now, as expandPattern reads them.
std::vector<std::string> readFolderNames(const std::string& dir);

}  // namespace agent::utils
