#pragma once
// One logger's configuration document: a single element of our own format,
//
//   <logger filename="logs/kymo.log" level="info" max_size="10MB" max_files="5"
//           pattern="%Y-%m-%d %H:%M:%S.%e [%l] %v" flush_level="info" console="false"/>
//
// parsed into a LoggerSettings and built into a rotating, thread-safe spdlog logger.
// docs/logging.md describes every attribute and its default.
#include <spdlog/logger.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/utils/text/errors.h"

namespace agent::logs {

struct LoggerSettings {
  std::string filename;  // required; ends in ".log"
  spdlog::level::level_enum level = spdlog::level::info;
  std::size_t maxSize = 10 * 1024 * 1024;  // bytes before the file rolls over
  std::size_t maxFiles = 5;                // rolled copies kept beside the live file
  std::string pattern = "%Y-%m-%d %H:%M:%S.%e [%l] %v";
  spdlog::level::level_enum flushLevel = spdlog::level::info;
  bool console = false;  // also write every line to standard error
};

// Parses a logger document. Rejects anything it does not understand (unknown attribute, level or
// size, missing or non-".log" file name) with an error naming the attribute.
utils::Result<LoggerSettings> parseLoggerDocument(std::string_view document);

// "10MB" style sizes: a positive whole number with an optional unit B, KB, MB or GB (any case,
// powers of 1024).
utils::Result<std::size_t> parseSize(std::string_view text);

// Builds the logger `name` from a parsed document. A relative file name is taken against
// `agentDir`; the file's folder is created when missing.
utils::Result<std::shared_ptr<spdlog::logger>> buildLogger(const std::string& name,
                                                           const LoggerSettings& settings,
                                                           const std::string& agentDir);

}  // namespace agent::logs
