#pragma once
// Shared by the heartbeat, upgrade and signal tests: a temporary agent home whose conf.json points
// the metadata service at a local simulator, the metrics endpoint published on that simulator, and
// a capture of what kymoLogger writes.
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cloudsim/sim.h"
#include "core/kymo/config/kymo_config.h"
#include "core/logs/loggers.h"
#include "core/upgrade/upgrade.h"
#include "core/utils/general_config.h"
#include "platform/process.h"

namespace hbtest {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  std::vector<LogLine> lines_;
};

// Captures kymoLogger at debug level for the life of the object.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<CaptureSink>()) {
    auto& lg = agent::logs::kymoLogger();
    oldLevel_ = lg.level();
    lg.sinks().push_back(sink_);
    lg.set_level(spdlog::level::debug);
  }
  ~LogCapture() {
    auto& lg = agent::logs::kymoLogger();
    auto& sinks = lg.sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    lg.set_level(oldLevel_);
  }
  std::vector<LogLine> lines() { return sink_->lines(); }
  std::vector<std::string> at(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.level == level) out.push_back(l.text);
    return out;
  }
  bool contains(spdlog::level::level_enum level, const std::string& text) {
    auto v = at(level);
    return std::find(v.begin(), v.end(), text) != v.end();
  }
  bool anyStartsWith(spdlog::level::level_enum level, const std::string& prefix) {
    for (auto& t : at(level))
      if (t.starts_with(prefix)) return true;
    return false;
  }
  // Waits until a line equal to `text` appears.
  bool waitFor(spdlog::level::level_enum level, const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (contains(level, text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return contains(level, text);
  }
  void clear() { sink_->clear(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
  spdlog::level::level_enum oldLevel_;
};

inline std::string makeTempDir(const std::string& tag) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("agent-" + tag + "-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  return dir.string();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port nothing listens on (bound once, then released).
inline std::string downUrl() {
  return "http://127.0.0.1:9";
}

// A temporary agent home served by a running simulator; the general configuration is loaded from
// it and the metrics endpoint is the simulator.
class AgentHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = makeTempDir("hb");
    ASSERT_TRUE(sim_.start()) << "simulator did not start";
    sim_.registerKey("file-ak", "file-sk");
    writeText(home_ + "/conf.json", R"({"InstanceId":"conf-instance","ProjectId":"conf-project",)"
                                    R"("AccessKey":"file-ak","SecretKey":"file-sk",)"
                                    R"("MetadataEndpoint":")" +
                                        sim_.baseUrl() + R"("})");
    writeText(home_ + "/conf_kymo.json", R"({"Endpoint":")" + sim_.baseUrl() + R"("})");
    oldArgv0_ = agent::platform::argv0();
    oldAgentHome_ = agent::upgrade::AgentHome();
    agent::platform::setArgv0((home_ + "/agent").c_str());
    agent::utils::resetGeneralConfigForTest();
    agent::kymo::config::resetKymoConfigForTest();
    agent::upgrade::setAgentHomeForTest(home_);
    conf_ = agent::utils::GetConfig();
    log_.clear();  // the configuration's own messages are not under test here
  }
  void TearDown() override {
    sim_.stop();
    agent::utils::resetGeneralConfigForTest();
    agent::kymo::config::resetKymoConfigForTest();
    agent::platform::setArgv0(oldArgv0_.c_str());
    agent::upgrade::setAgentHomeForTest(oldAgentHome_);
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  static void setEndpoint(const std::string& endpoint) {
    agent::kymo::config::configStore().update(
        [&](agent::kymo::config::KYMOConfig& c) { c.Endpoint = endpoint; });
  }

  std::string statusPath() const { return "/V1.0/" + conf_->ProjectId + "/agent-status"; }

  std::string home_;
  std::string oldArgv0_, oldAgentHome_;
  cloudsim::Sim sim_;
  agent::utils::ConfigPtr conf_;
  LogCapture log_;
};

}  // namespace hbtest
