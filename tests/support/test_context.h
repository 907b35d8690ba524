#pragma once
// A service context for in-process tests: the stores of one agent folder, fresh queues, and the
// clock and sources a test chooses (the real ones unless it says otherwise).
//
//   testsupport::TempDir dir;
//   dir.write("conf.json", ...);  // MetadataEndpoint on 127.0.0.1
//   testsupport::TestContext ctx(dir.str());
//   agent::heartbeat::HeartBeat hb(ctx.get());
#include <chrono>
#include <optional>
#include <string>

#include "core/context/service_context.h"

namespace testsupport {

// Every wait of the durations table lasts `each` (retry waits, periods, windows alike).
class FastClock : public agent::runtime::Clock {
 public:
  explicit FastClock(std::chrono::milliseconds each) : each_(each) {}
  std::chrono::milliseconds duration(agent::runtime::Wait) const override { return each_; }

 private:
  std::chrono::milliseconds each_;
};

class TestContext {
 public:
  // Fails the test at once when the folder's conf.json names a metadata service that is not on
  // loopback: no test may reach the real one.
  explicit TestContext(
      std::string agentDir, const agent::runtime::Clock& clock = agent::runtime::systemClock(),
      agent::process::StatsSource& stats = agent::process::systemStatsSource(),
      agent::process::ProcessSource& processes = agent::process::systemProcessSource());
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  agent::context::ServiceContext& get() { return ctx_; }
  agent::context::ServiceContext* operator->() { return &ctx_; }

  // Source ports for the HTTP client instead of conf.json's.
  void setPorts(agent::utils::PortSettings ports);

 private:
  std::optional<agent::utils::PortSettings> ports_;
  agent::utils::HttpClient http_;
  agent::utils::GeneralConfigStore general_;
  agent::endpoint::RequestSender sender_;
  agent::kymo::config::ConfigStore kymoConfig_;
  agent::channel::Queues queues_;
  agent::channel::MavroErrorQueue mavroErrors_;
  agent::mavro::config::ConfigStore mavroConfig_;
  agent::context::MavroReload mavroReload_;
  agent::context::ServiceContext ctx_;
};

}  // namespace testsupport
