#pragma once
// "logs_config.xml": a root element (any name) whose children "common", "kymo", "mavro" and
// "assistant" each carry, as character data, one logger's configuration document.
#include <ostream>
#include <string>
#include <string_view>

#include "core/utils/text/errors.h"

namespace re2 {
class RE2;
}

namespace agent::logs {

struct LogsConfig {
  std::string CommonConfig;
  std::string MavroConfig;
  std::string KymoConfig;
  std::string AssistantConfig;  // optional
};

// filename="(.*).log" — greedy, and '.' stops at a newline.
const re2::RE2& logFileNameRex();

// Parses the container text. The error is the XML parser's own description.
utils::Result<LogsConfig> parseLogsConfig(std::string_view xml);

// Prefixes the first filename="....log" attribute of a logger document (and every identical copy
// of it) with `agentDir` and a slash; a document without one comes back unchanged.
std::string findLogfileName(const std::string& logConfig, const std::string& agentDir);

// The configuration state of one agent directory. A failed load is printed on `out` and tried
// again by the next getter.
class ConfigLoader {
 public:
  ConfigLoader(std::string agentDir, std::ostream& out);

  void LoadConfig();
  std::string getCommonLog();
  std::string getKymoLog();
  std::string getMavroLog();
  std::string getAssistantLog();  // empty when the "assistant" element is missing or empty

  const std::string& agentDir() const { return agentDir_; }
  const LogsConfig& logsConfig() const { return logsConfig_; }
  bool isLoaded() const { return isLoaded_; }

 private:
  std::string resolved(const std::string LogsConfig::*member);

  std::string agentDir_;
  std::ostream& out_;
  LogsConfig logsConfig_;
  bool isLoaded_ = false;
};

// The process-wide instance, over GetCurrentDirectory() and standard output; created on first
// use. Used only while the loggers are built, before any other thread exists.
ConfigLoader& processConfigLoader();
void LoadConfig();
const LogsConfig& logsConfig();
bool isLoaded();
std::string getCommonLog();
std::string getKymoLog();
std::string getMavroLog();
std::string getAssistantLog();
std::string findLogfileName(const std::string& logConfig);

}  // namespace agent::logs
