#pragma once
// Shared by the heartbeat, upgrade and signal tests: a temporary agent home whose conf.json points
// the metadata service at a local simulator, the metrics endpoint published on that simulator, a
// service context over that home on a manual clock with the heartbeat's ports wired to a metrics
// configuration and a log-error queue of the test's own, and a capture of what kymoLogger writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloudsim/sim.h"
#include "core/channel/mavro_errors.h"
#include "core/heartbeat/ports.h"
#include "core/identity/general_config.h"
#include "core/kymo/config/kymo_config.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"
#include "support/test_context.h"

namespace hbtest {

using testsupport::readText;
using testsupport::unreachableUrl;
using testsupport::writeText;

class AgentHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.start()) << "simulator did not start";
    sim_.registerKey("file-ak", "file-sk");
    home_ = dir_.str();
    writeText(home_ + "/conf.json", R"({"InstanceId":"conf-instance","ProjectId":"conf-project",)"
                                    R"("AccessKey":"file-ak","SecretKey":"file-sk",)"
                                    R"("MetadataEndpoint":")" +
                                        sim_.baseUrl() + R"("})");
    writeText(home_ + "/conf_kymo.json", R"({"Endpoint":")" + sim_.baseUrl() + R"("})");
    ctx_ = std::make_unique<testsupport::TestContext>(home_, clock_);
    kymoConfig_ = std::make_unique<agent::kymo::config::ConfigStore>(home_, ctx().clock);
    // Wired as start-up wires the services' ports.
    ports_.metricsEndpoint = [this] { return kymoConfig_->get()->Endpoint; };
    ports_.logDetail = [this] { return logErrors_.GetMavroDetail(); };
    conf_ = ctx().general.GetConfig();
    log_.clear();  // the configuration's own messages are not under test here
  }
  void TearDown() override { sim_.stop(); }

  agent::context::ServiceContext& ctx() { return ctx_->get(); }

  void setEndpoint(const std::string& endpoint) {
    kymoConfig_->update([&](agent::kymo::config::KYMOConfig& c) { c.Endpoint = endpoint; });
  }

  std::string statusPath() const { return "/V1.0/" + conf_->ProjectId + "/agent-status"; }

  testsupport::TempDir dir_{"hb"};
  std::string home_;
  cloudsim::Sim sim_;
  testsupport::ManualClock clock_;
  std::unique_ptr<testsupport::TestContext> ctx_;
  std::unique_ptr<agent::kymo::config::ConfigStore> kymoConfig_;
  agent::channel::MavroErrorQueue logErrors_;
  agent::heartbeat::Ports ports_;
  agent::utils::ConfigPtr conf_;
  testsupport::LogCapture log_;
};

}  // namespace hbtest
