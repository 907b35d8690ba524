/*
 * Turns one logger document into a spdlog logger in two steps. parseLoggerDocument starts from the
 * defaults in LoggerSettings and overwrites them attribute by attribute, stopping at the first one
 * it rejects, without touching the disk. buildLogger then works out the path, creates the folder
 * and opens the sinks. Both return a Result, and exceptions thrown while the logger is put
 * together are turned into the same kind of error.
 */
#include "core/logsetup/logger_document.h"
#include "platform/files.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <array>
#include <charconv>
#include <filesystem>
#include <limits>
#include <pugixml.hpp>
#include <utility>
#include <vector>

namespace agent::logs {
namespace {

constexpr std::size_t MAX_ROLLED_FILES = 1000;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

utils::Result<spdlog::level::level_enum> parseLevel(std::string_view attr, std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 6> levels{{
      {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},
      {"warn", spdlog::level::warn},
      {"warning", spdlog::level::warn},
      {"error", spdlog::level::err},
      {"off", spdlog::level::off},
  }};
  // The comparison is exact, unlike that of the size units, so "Info" or " info" is rejected.
  for (const auto& [name, level] : levels) {
    if (text == name) return level;
  }
  return utils::fail(std::string(attr) + " \"" + std::string(text) +
                     "\" is not one of debug, info, warn, error, off");
}

utils::Result<std::size_t> parseCount(std::string_view text) {
  std::size_t n = 0;
  // from_chars takes no leading space or sign and stops at the first character that is not a
  // digit, so comparing end with the end of the text is what rejects "5x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      n > MAX_ROLLED_FILES) {
    return utils::fail("max_files \"" + std::string(text) + "\" is not a whole number from 0 to " +
                       std::to_string(MAX_ROLLED_FILES));
  }
  return n;
}

utils::Result<bool> parseBool(std::string_view attr, std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return utils::fail(std::string(attr) + " \"" + std::string(text) + "\" is not true or false");
}

}  // namespace

utils::Result<std::size_t> parseSize(std::string_view text) {
  auto bad = [&] {
    return utils::fail("max_size \"" + std::string(text) +
                       "\" is not a positive size such as 512KB, 10MB or 1GB");
  };
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Text without a leading digit, such as "MB", "-1" or an empty value, ends here.
  if (digits == 0) return bad();
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + digits, n);
  // The range holds only digits by now, so this fails just when the number does not fit size_t.
  if (ec != std::errc() || end != text.data() + digits) return bad();

  std::string_view unit = text.substr(digits);
  std::size_t factor = 0;
  static constexpr std::array<std::pair<std::string_view, std::size_t>, 5> units{{
      {"", 1},
      {"B", 1},
      {"KB", std::size_t{1} << 10},
      {"MB", std::size_t{1} << 20},
      {"GB", std::size_t{1} << 30},
  }};
  // An empty unit matches the first entry, so a plain number means bytes. No match leaves factor
  // at 0, which marks an unknown unit such as the one in "10TB".
  for (const auto& [name, f] : units) {
    if (equalsIgnoreCase(unit, name)) factor = f;
  }
  // The test of factor has to come first because the last test divides by it. That division finds
  // an overflow before the multiplication could wrap. "10MB" gives 10 * 1048576 = 10485760.
  if (factor == 0 || n == 0 || n > std::numeric_limits<std::size_t>::max() / factor) return bad();
  return n * factor;
}

utils::Result<LoggerSettings> parseLoggerDocument(std::string_view document) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(document.data(), document.size());
  if (!parsed) {
    return utils::fail(std::string("not a logger document: ") + parsed.description() +
                       " at offset " + std::to_string(parsed.offset));
  }
  pugi::xml_node root = doc.document_element();
  if (std::string_view(root.name()) != "logger") {
    return utils::fail("the root element is <" + std::string(root.name()) + ">, not <logger>");
  }

  // Attributes that are absent keep the defaults; when one is repeated, the later value wins.
  LoggerSettings settings;
  bool haveFilename = false;
  for (pugi::xml_attribute attr : root.attributes()) {
    std::string_view name = attr.name();
    std::string_view value = attr.value();
    if (name == "filename") {
      // Set on presence alone. The value is checked after the loop, so an empty filename is
      // reported as a bad name and not as a missing one.
      haveFilename = true;
      settings.filename = value;
    } else if (name == "level") {
      auto level = parseLevel(name, value);
      if (!level) return std::unexpected(level.error());
      settings.level = *level;
    } else if (name == "max_size") {
      auto size = parseSize(value);
      if (!size) return std::unexpected(size.error());
      settings.maxSize = *size;
    } else if (name == "max_files") {
      auto count = parseCount(value);
      if (!count) return std::unexpected(count.error());
      settings.maxFiles = *count;
    } else if (name == "pattern") {
      if (value.empty()) return utils::fail("pattern is empty");
      settings.pattern = value;
    } else if (name == "flush_level") {
      // parseLevel accepts "error" and "off" too, so the choice is narrowed afterwards: spdlog's
      // levels rise from debug to off, and both of these lie above warn.
      auto level = parseLevel(name, value);
      if (!level) return std::unexpected(level.error());
      // Warnings and errors are always written out at once, so a killed agent keeps its last
      // complaints; only the threshold below that is configurable.
      if (*level > spdlog::level::warn) {
        return utils::fail("flush_level \"" + std::string(value) +
                           "\" must be debug, info or warn");
      }
      settings.flushLevel = *level;
    } else if (name == "console") {
      auto console = parseBool(name, value);
      if (!console) return std::unexpected(console.error());
      settings.console = *console;
    } else {
      return utils::fail("unknown attribute \"" + std::string(name) + "\"");
    }
  }
  if (!haveFilename) return utils::fail("filename is missing");
  // ".log" is four characters long, so the size test rejects the bare extension, while "a.log"
  // with five passes.
  if (settings.filename.size() <= 4 || !settings.filename.ends_with(".log")) {
    return utils::fail("filename \"" + settings.filename + "\" must name a file ending in .log");
  }
  return settings;
}

utils::Result<std::shared_ptr<spdlog::logger>> buildLogger(const std::string& name,
                                                           const LoggerSettings& settings,
                                                           const std::string& agentDir) {
  namespace fs = std::filesystem;
  fs::path file = platform::fsPath(settings.filename);
  // An absolute name is used as it stands. Names that findLogfileName has prefixed with an
  // absolute agentDir fall under this, so the directory is not added twice.
  if (file.is_relative() && !agentDir.empty()) file = platform::fsPath(agentDir) / file;
  std::error_code ec;
  if (file.has_parent_path()) {
    ec = platform::createPrivateDirectories(platform::utf8Path(file.parent_path()));
    if (ec) {
      return utils::fail("cannot create the folder of " + platform::utf8Path(file) + ": " +
                         ec.message());
    }
  }
  // The rotating sink opens its file while it is constructed and throws when that fails; the
  // handler turns this into an error that names the file.
  try {
    std::vector<spdlog::sink_ptr> sinks;
    // The logs hold task commands and their output: every file, rolled ones too, is the agent's
    // alone. A failure leaves the file as the system made it; logging goes on.
    spdlog::file_event_handlers events;
    // spdlog runs this hook at each open, and rolling over opens a new live file, so setting the
    // access once after construction would miss the later files.
    events.after_open = [](const spdlog::filename_t&, std::FILE* f) {
      (void)platform::makeFilePrivate(f);
    };
    // The file system's own form of the name: UTF-16 on Windows, where spdlog takes wide names.
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        file.native(), settings.maxSize, settings.maxFiles, false, events));
    if (settings.console) sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    auto built = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    built->set_pattern(settings.pattern);
    built->set_level(settings.level);
    built->flush_on(settings.flushLevel);
    return built;
  } catch (const std::exception& e) {
    return utils::fail(std::string("cannot open ") + platform::utf8Path(file) + ": " + e.what());
  }
}

}  // namespace agent::logs
