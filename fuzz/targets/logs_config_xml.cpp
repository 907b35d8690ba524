// logs_config.xml as a person may leave it, then each logger document in it as start-up takes
// it: the file name made absolute, the document parsed, and its pattern given to the log
// formatter. The whole input also goes to the document parser and the size parser on their own,
// where the fuzzer reaches them without the container around them.
#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>

#include <chrono>
#include <exception>
#include <string>

#include "core/logsetup/logger_document.h"
#include "core/logsetup/logs_config.h"
#include "fuzz_target.h"

namespace logs = agent::logs;

namespace {

void useDocument(std::string_view document) {
  auto settings = logs::parseLoggerDocument(document);
  if (!settings) return;
  // A fixed time, so the same input always formats the same line.
  spdlog::details::log_msg msg(spdlog::log_clock::time_point(std::chrono::seconds(1'700'000'000)),
                               spdlog::source_loc{}, "kymo", spdlog::level::warn, "message");
  // buildLogger turns a refused pattern into an error, and the logger reports a line it cannot
  // format instead of throwing; only a crash counts here.
  try {
    spdlog::pattern_formatter formatter(settings->pattern);
    spdlog::memory_buf_t line;
    formatter.format(msg, line);
  } catch (const std::exception&) {
  }
}

}  // namespace

FUZZ_TARGET(logs_config_xml) {
  const auto text = fuzzing::text(data, size);
  (void)logs::parseSize(text);
  useDocument(text);

  auto config = logs::parseLogsConfig(text);
  if (!config) return;
  for (const std::string* document : {&config->CommonConfig, &config->KymoConfig,
                                      &config->MavroConfig, &config->AssistantConfig}) {
    useDocument(logs::findLogfileName(*document, "/opt/agent"));
  }
}
