#include "core/assistant/task/shell/shell_output.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/utils/text/json_writer.h"
#include "platform/files.h"

namespace agent::assistant::task {

namespace {

std::string_view head(std::string_view text) {
  return text.substr(0, std::min(text.size(), OUTPUT_LIMIT_BYTES));
}

}  // namespace

std::string outputDocument(int exitCode, std::string_view stdOut, std::string_view stdErr) {
  std::string out;
  utils::json::Writer w(out);
  w.beginObject();
  w.key("exit_code").value(exitCode);
  w.key("std_out").value(head(stdOut));
  w.key("std_err").value(head(stdErr));
  w.endObject();
  return out;
}

PathLookup isPathExisted(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const auto status = fs::status(platform::fsPath(path), ec);
  if (status.type() == fs::file_type::not_found || ec == std::errc::no_such_file_or_directory) {
    return {false, std::nullopt};
  }
  if (ec) return {true, utils::Error(ec.message())};
  return {true, std::nullopt};
}

}  // namespace agent::assistant::task
