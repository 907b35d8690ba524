#pragma once
// The agent's real context for in-process tests: the stores of one agent folder, fresh queues,
// and the clock and sources a test chooses (the machine's unless it says otherwise). It is the
// production AgentContext built with test parts, so the wiring under test is the agent's own.
//
//   testsupport::TempDir dir;
//   dir.write("conf.json", ...);  // MetadataEndpoint on 127.0.0.1
//   testsupport::ManualClock clock;
//   testsupport::TestContext ctx(dir.str(), clock);
#include <optional>
#include <string>

#include "core/context/service_context.h"

namespace testsupport {

class TestContext {
 public:
  // Fails the test at once when the folder's conf.json names a metadata service that is not on
  // loopback: no test may reach the real one. The state files go to `agentDir` too.
  explicit TestContext(
      std::string agentDir, const agent::runtime::Clock& clock = agent::runtime::systemClock(),
      agent::process::StatsSource& stats = agent::process::systemStatsSource(),
      agent::process::ProcessSource& processes = agent::process::systemProcessSource());
  TestContext(const TestContext&) = delete;
  TestContext& operator=(const TestContext&) = delete;

  agent::context::ServiceContext& get() { return context_.get(); }
  agent::context::ServiceContext* operator->() { return &context_.get(); }

  // Source ports for the HTTP client instead of conf.json's.
  void setPorts(agent::utils::PortSettings ports);

 private:
  std::optional<agent::utils::PortSettings> ports_;
  agent::context::AgentContext context_;
};

}  // namespace testsupport
