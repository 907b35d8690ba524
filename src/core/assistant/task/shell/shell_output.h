#pragma once
// What a shell task reports: its output document, and the look-up of its working directory.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/utils/text/errors.h"

namespace agent::assistant::task {

// Each captured stream is reported up to this many bytes; the rest is dropped unreported.
inline constexpr std::size_t OUTPUT_LIMIT_BYTES = 8192;

// {"exit_code":<code>,"std_out":"...","std_err":"..."}, compact, with each text cut to its first
// OUTPUT_LIMIT_BYTES bytes before encoding; a character cut in two becomes U+FFFD.
std::string outputDocument(int exitCode, std::string_view stdOut, std::string_view stdErr);

struct PathLookup {
  bool existed = false;
  std::optional<utils::Error> error;
};

// Present: {true, none}. Absent: {false, none}. Any other failure of the look-up (no permission,
// a name too long, ...): {true, the error}, so a caller that only reads the flag does not take an
// unreadable path for a missing one.
PathLookup isPathExisted(const std::string& path);

}  // namespace agent::assistant::task
