/*
 * Reads a whole configuration file into a string for readConfigFile to decode; failure to open is
 * an error, while invalid UTF-8 only draws a warning and the text is returned unchanged.
 */
#include "core/identity/read_config_file.h"

#include <fstream>
#include <sstream>

#include "core/utils/text/json_writer.h"
#include "platform/files.h"

namespace agent::utils {

Result<std::string> readConfigText(const std::string& path, std::string_view what,
                                   spdlog::logger& log) {
  // Binary mode keeps the bytes as stored, without newline translation on Windows.
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) {
    log.error("Open {} configuration file error: {}", what,
              "open " + json::logSafe(path) + ": no such file or it cannot be read");
    return fail(logdErrors().NoConfigFileFound);
  }
  std::ostringstream read;
  read << in.rdbuf();
  std::string text = std::move(read).str();
  if (auto note = json::invalidUtf8Note(text, path)) log.warn("{}", *note);
  return text;
}

}  // namespace agent::utils
