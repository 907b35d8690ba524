#pragma once
// One attempt to read and decode a configuration file, with the log lines every configuration
// file of the agent shares: "Open <what> configuration file error: ...", "Parsing <what>
// configuration file error: ..." and "Successfully loaded <what> configuration file" (at
// `loaded`). A file saved in a legacy code page still loads, its stray bytes read as U+FFFD,
// with one warning.
#include <spdlog/logger.h>

#include <string>
#include <string_view>

#include "core/utils/text/errors.h"

namespace agent::utils {

// The file's text; NoConfigFileFound (logged) when it cannot be opened.
Result<std::string> readConfigText(const std::string& path, std::string_view what,
                                   spdlog::logger& log);

// readConfigText, then `parse(text)`; a decoding failure is logged and reported as
// ConfigFileValidationError.
template <typename Parse>
auto readConfigFile(const std::string& path, std::string_view what, spdlog::logger& log,
                    spdlog::level::level_enum loaded, Parse parse) -> decltype(parse("")) {
  auto text = readConfigText(path, what, log);
  if (!text) return std::unexpected(text.error());
  auto parsed = parse(*text);
  if (!parsed) {
    log.error("Parsing {} configuration file error: {}", what, parsed.error().message());
    return fail(logdErrors().ConfigFileValidationError);
  }
  log.log(loaded, "Successfully loaded {} configuration file", what);
  return parsed;
}

}  // namespace agent::utils
