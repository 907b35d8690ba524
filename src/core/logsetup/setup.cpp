/*
 * Connects the configuration loader, the document parser and the logger construction, then hands
 * the finished set to installLoggers. buildLoggers stops at the first failure, so the order of its
 * steps decides which loggers still exist after a bad document: with kymo rejected, only common is
 * set.
 */
#include "core/logsetup/setup.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iostream>

#include "core/logsetup/logger_document.h"

namespace agent::logs {
namespace {

utils::Result<std::shared_ptr<spdlog::logger>> build(const char* name, const std::string& document,
                                                     const std::string& agentDir) {
  // This is also the case after a failed load, when the loader hands out empty text.
  if (document.empty()) return utils::fail("its configuration is empty");
  auto settings = parseLoggerDocument(document);
  if (!settings) return std::unexpected(settings.error());
  return buildLogger(name, *settings, agentDir);
}

void report(std::ostream& err, const char* name, const utils::Error& error) {
  std::string message = error.message();
  // An error text can quote attribute values or file names, so line breaks are flattened to keep
  // the report on one line.
  std::replace(message.begin(), message.end(), '\n', ' ');
  std::replace(message.begin(), message.end(), '\r', ' ');
  std::time_t now = std::time(nullptr);
  err << fmt::format("{:%Y/%m/%d %H:%M:%S} Build logger {} failed: {}\n", fmt::localtime(now), name,
                     message);
  err.flush();
}

}  // namespace

LoggerSet buildLoggers(ConfigLoader& loader, std::ostream& err) {
  LoggerSet set;
  const std::string& dir = loader.agentDir();

  auto common = build("common", loader.getCommonLog(), dir);
  if (!common) {
    report(err, "common", common.error());
    // A failed load shows up here as an empty common document, so returning also keeps the later
    // getters from trying the load again.
    return set;
  }
  set.common = *common;

  auto kymo = build("kymo", loader.getKymoLog(), dir);
  if (!kymo) {
    report(err, "kymo", kymo.error());
    return set;
  }
  set.kymo = *kymo;

  auto mavro = build("mavro", loader.getMavroLog(), dir);
  if (!mavro) {
    report(err, "mavro", mavro.error());
    return set;
  }
  set.mavro = *mavro;

  std::string assistantDocument = loader.getAssistantLog();
  if (assistantDocument.empty()) {
    // kymo is known to be built at this point, so the shared pointer is not null.
    set.assistant = set.kymo;
    return set;
  }
  auto assistant = build("assistant", assistantDocument, dir);
  if (!assistant) {
    report(err, "assistant", assistant.error());
    return set;
  }
  set.assistant = *assistant;
  return set;
}

void loadAppConfig() {
  installLoggers(buildLoggers(processConfigLoader(), std::cerr));
}

}  // namespace agent::logs
