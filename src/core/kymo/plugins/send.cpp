#include "core/kymo/plugins/send.h"

#include "core/logs/loggers.h"

namespace agent::kymo::plugins {

void sendPluginLoop(std::stop_token stop, PluginDataChan& in,
                    const std::function<void(const model::InputMetric&)>& sendMetricData) {
  auto& log = logs::kymoLogger();
  while (auto metric = in.recv(stop)) {
    if (!*metric) continue;
    if (log.should_log(spdlog::level::debug)) {
      std::string text;
      model::appendJson(text, **metric);
      log.debug("Plugin metric data is {}", text);
    }
    sendMetricData(**metric);
  }
}

// The writer cannot fail (what JSON cannot carry is written in a form it can), so there is no
// encoding error to end these loops.
void sendCustomMonitorPluginLoop(std::stop_token stop, CustomMonitorDataChan& in,
                                 const std::function<void(const std::string& body)>& sendData) {
  auto& log = logs::kymoLogger();
  while (auto list = in.recv(stop)) {
    std::string body = model::toJson(*list);
    log.debug("Custom monitor plugin data is {}", body);
    sendData(body);
  }
}

void sendEventPluginLoop(std::stop_token stop, EventDataChan& in,
                         const std::function<void(const std::string& body)>& sendData) {
  auto& log = logs::kymoLogger();
  while (auto list = in.recv(stop)) {
    std::string body = model::toJson(*list);
    log.debug("Event plugin data is {}", body);
    sendData(body);
  }
}

}  // namespace agent::kymo::plugins
