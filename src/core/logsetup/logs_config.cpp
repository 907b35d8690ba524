/*
 * Turns the container file into up to four logger documents, each with the agent directory written
 * into its file name. readFile yields the text, parseLogsConfig splits it into the LogsConfig that
 * ConfigLoader stores, and the getters run findLogfileName over their member on the way out, so
 * the stored texts stay as read. A getter loads the file itself when no load has succeeded yet.
 * Most free functions at the end forward to one process-wide loader.
 */
#include "core/logsetup/logs_config.h"

#include <re2/re2.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <iterator>
#include <pugixml.hpp>
#include <system_error>

#include "core/utils/files/dirs.h"
#include "platform/files.h"

namespace agent::logs {
namespace {

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// The character data directly inside `element`, CDATA sections and escaped text alike. Nested
// elements are not part of it: a logger document has to be given as text.
std::string characterData(pugi::xml_node element) {
  std::string text;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      text += child.value();
    }
  }
  // Trimming makes an element that holds only white space count as empty, which is what
  // getAssistantLog and the logger set-up test for.
  return std::string(trimmed(text));
}

std::string lastSystemError() {
  return errno != 0 ? std::generic_category().message(errno) : std::string("unknown error");
}

utils::Result<std::string> readFile(const std::string& path) {
  // Cleared first so that an error left by an earlier call is not reported for this file; a
  // failure that sets no errno then reads "unknown error".
  errno = 0;
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  if (!in) return utils::fail("open " + path + ": " + lastSystemError());
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return utils::fail("read " + path + ": " + lastSystemError());
  return content;
}

// Builds the result in a second string, so inserted text is not searched again. `from` must not be
// empty: an empty match would never move pos forward.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out += to;
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

}  // namespace

const re2::RE2& logFileNameRex() {
  static const re2::RE2 rex(R"re(filename="(.*).log")re");
  return rex;
}

utils::Result<LogsConfig> parseLogsConfig(std::string_view xml) {
  pugi::xml_document doc;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
  if (!parsed) {
    return utils::fail(std::string(parsed.description()) + " at offset " +
                       std::to_string(parsed.offset));
  }
  LogsConfig config;
  pugi::xml_node root = doc.document_element();
  // The first element of each name counts; any other element is not ours and is skipped.
  if (auto e = root.child("common")) config.CommonConfig = characterData(e);
  if (auto e = root.child("mavro")) config.MavroConfig = characterData(e);
  if (auto e = root.child("kymo")) config.KymoConfig = characterData(e);
  if (auto e = root.child("assistant")) config.AssistantConfig = characterData(e);
  return config;
}

std::string findLogfileName(const std::string& logConfig, const std::string& agentDir) {
  re2::StringPiece whole;
  if (!logFileNameRex().Match(logConfig, 0, logConfig.size(), re2::RE2::UNANCHORED, &whole, 1)) {
    return logConfig;
  }
  // Asking for one submatch returns the whole match, quotes included, which is why a character is
  // cut from each end below. With agentDir "/opt/agent", filename="logs/kymo.log" gives the name
  // logs/kymo.log and becomes filename="/opt/agent/logs/kymo.log".
  static const re2::RE2 quoted(R"re("(.*)")re");
  re2::StringPiece name;
  if (!quoted.Match(whole, 0, whole.size(), re2::RE2::UNANCHORED, &name, 1) || name.empty()) {
    return logConfig;
  }
  name.remove_prefix(1);
  name.remove_suffix(1);
  std::string replacement = "filename=\"" + agentDir + "/" + std::string(name) + "\"";
  // The views whole and name point into logConfig, so the rewriting is done on a copy.
  std::string result = logConfig;
  replaceAll(result, std::string(whole), replacement);
  return result;
}

ConfigLoader::ConfigLoader(std::string agentDir, std::ostream& out)
    : agentDir_(std::move(agentDir)), out_(out) {}

void ConfigLoader::LoadConfig() {
  // Starting from empty texts means that after a failed load the getters return empty strings.
  logsConfig_ = LogsConfig{};
  // Without its own directory the agent would read some other "/logs_config.xml" and scatter
  // its logs at the root; better to stay silent and say why.
  utils::Result<std::string> text = agentDir_.empty()
                                        ? utils::fail("the agent's directory is unknown")
                                        : readFile(agentDir_ + "/logs_config.xml");
  if (!text) {
    out_ << "Load logs_config.xml failed, error is: " << text.error().message() << ".\n";
    out_.flush();
    return;
  }
  auto parsed = parseLogsConfig(*text);
  if (!parsed) {
    out_ << "Parse logs_config.xml failed, error is: " << parsed.error().message() << ".\n";
    out_.flush();
    return;
  }
  logsConfig_ = std::move(*parsed);
  isLoaded_ = true;
}

std::string ConfigLoader::resolved(const std::string LogsConfig::*member) {
  if (!isLoaded_) LoadConfig();
  return findLogfileName(logsConfig_.*member, agentDir_);
}

std::string ConfigLoader::getCommonLog() {
  return resolved(&LogsConfig::CommonConfig);
}
std::string ConfigLoader::getKymoLog() {
  return resolved(&LogsConfig::KymoConfig);
}
std::string ConfigLoader::getMavroLog() {
  return resolved(&LogsConfig::MavroConfig);
}
std::string ConfigLoader::getAssistantLog() {
  // Loaded here already, because the test for an empty text reads the member before resolved()
  // could load it.
  if (!isLoaded_) LoadConfig();
  if (logsConfig_.AssistantConfig.empty()) return {};
  return resolved(&LogsConfig::AssistantConfig);
}

ConfigLoader& processConfigLoader() {
  // The directory is read once, when the first call builds the loader, so it must be known by
  // then; a later change has no effect on this object.
  static ConfigLoader loader(utils::GetCurrentDirectory(), std::cout);
  return loader;
}

void LoadConfig() {
  processConfigLoader().LoadConfig();
}
const LogsConfig& logsConfig() {
  return processConfigLoader().logsConfig();
}
bool isLoaded() {
  return processConfigLoader().isLoaded();
}
std::string getCommonLog() {
  return processConfigLoader().getCommonLog();
}
std::string getKymoLog() {
  return processConfigLoader().getKymoLog();
}
std::string getMavroLog() {
  return processConfigLoader().getMavroLog();
}
std::string getAssistantLog() {
  return processConfigLoader().getAssistantLog();
}
std::string findLogfileName(const std::string& logConfig) {
  // Asks for the directory at each call and does not go through the shared loader.
  return findLogfileName(logConfig, utils::GetCurrentDirectory());
}

}  // namespace agent::logs
