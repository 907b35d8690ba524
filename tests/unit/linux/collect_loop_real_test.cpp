// The metrics loop over the machine's own processes: thirty real children sampled in one tick.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/kymo/aggregate/window.h"
#include "core/kymo/config/kymo_config.h"
#include "core/kymo/report/collect.h"
#include "core/process/process_source.h"
#include "core/process/stats_source.h"
#include "unit/kymo/kymo_test_util.h"
#include "unit/kymo/report_test_util.h"

using namespace agent::kymo;
using namespace reporttest;
using agent::kymo::aggregate::WindowTable;
using kymotest::LogCapture;
using model::InputMetric;
using namespace std::chrono_literals;

namespace {

// `n` child processes ("sleep 300") alive for the fixture's lifetime, killed by PID and reaped
// at its end. Fewer than `n` when spawning failed.
class Sleepers {
 public:
  explicit Sleepers(int n) {
    for (int i = 0; i < n; ++i) {
      char prog[] = "sleep";
      char secs[] = "300";
      char* argv[] = {prog, secs, nullptr};
      pid_t pid = 0;
      if (::posix_spawnp(&pid, prog, nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  std::vector<pid_t> pids_;
};

}  // namespace

// The machine's own readings with the real measuring window: every one of thirty monitored
// processes gets its sample within the tick's limit.
TEST(KymoCollectLoop, ThirtyRealProcessesAllSampledInOneTick) {
  LogCapture logs;
  Sleepers kids(30);
  ASSERT_EQ(kids.pids().size(), 30u);
  config::KYMOConfig cfg;
  for (pid_t pid : kids.pids()) cfg.EnableProcessList.push_back({"sleep", pid});
  std::vector<InputMetric> details;
  kymotest::TempAgentDir home;
  testsupport::TestContext ctx(home.str());
  config::ConfigStore store(home.str(), ctx->clock);
  agent::kymo::KymoContext kymo(ctx.get(), store);
  auto deps = report::systemCollectDeps(kymo);
  deps.kymoConfig = [&cfg] { return std::make_shared<const config::KYMOConfig>(cfg); };
  deps.detailMonitorEnable = [] { return true; };
  deps.sendDetail = [&details](InputMetric m) { details.push_back(std::move(m)); };
  deps.closeWindow = [](WindowTable) {};
  report::MetricCollectLoop loop(std::move(deps), 6);

  loop.tick(T0);
  EXPECT_EQ(logs.count("collect processes metrics timeout"), 0u) << logs.dump();
  const auto& w = loop.window();
  ASSERT_EQ(w.size(), 6u + 30u);
  for (std::size_t j = 0; j < 30; ++j) {
    ASSERT_EQ(w[6 + j].size(), 1u) << "process " << j;
    ASSERT_TRUE(w[6 + j][0]) << "process " << j;
    EXPECT_EQ(w[6 + j][0]->Type, "process");
    EXPECT_EQ(w[6 + j][0]->Data.size(), 2u);
  }
  ASSERT_EQ(details.size(), 1u);
  std::set<std::string> measured;
  for (const auto& m : details[0].Data) {
    if (m.MetricName == "proc_cpu") measured.insert(m.MetricPrefix);
  }
  EXPECT_EQ(measured.size(), 30u) << "one prefix per process";
}
