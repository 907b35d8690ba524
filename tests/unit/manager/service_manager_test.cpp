/*
 * Checks the order of start-up by having the hooks and the services append their names to one
 * shared log and comparing positions in it. The manager's steps are called in sequence: Init,
 * RegisterService, InitService, HeartBeat, StartService. The order among the three services is
 * left open.
 */
#include "core/manager/service_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using agent::manager::ManagerHooks;
using agent::manager::servicemanager;
using agent::runtime::Service;

namespace {
// Keeps a plain pointer to the log, so each test declares the log before the manager that owns the
// recorders.
struct Recorder : Service {
  Recorder(std::string n, std::vector<std::string>* out) : name(std::move(n)), log(out) {}
  void Init() override { log->push_back(name + ".Init"); }
  void Start() override { log->push_back(name + ".Start"); }
  std::string name;
  std::vector<std::string>* log;
};

// A missing entry gives v.size(), which is past every real position.
std::size_t indexOf(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<std::size_t>(std::find(v.begin(), v.end(), s) - v.begin());
}
}  // namespace

TEST(ServiceManager, StartUpOrder) {
  std::vector<std::string> log;
  servicemanager m(ManagerHooks{
      .initConfig = [&] { log.push_back("config"); },
      .startSignalHandling = [&] { log.push_back("signals"); },
      .startHeartbeat = [&] { log.push_back("heartbeat"); },
      .newKymoService = [&] { return std::make_unique<Recorder>("kymo", &log); },
      .newMavroService = [&] { return std::make_unique<Recorder>("mavro", &log); },
      .newAssistant = [&] { return std::make_unique<Recorder>("assistant", &log); },
  });
  m.Init();
  m.RegisterService();
  m.InitService();
  m.HeartBeat();
  m.StartService();

  // Three hooks, three Init calls and three Start calls make nine, so any extra or repeated step
  // fails here.
  ASSERT_EQ(log.size(), 9u);
  EXPECT_EQ(log[0], "config");
  EXPECT_EQ(log[1], "signals");
  std::size_t hb = indexOf(log, "heartbeat");
  for (const char* s : {"kymo", "mavro", "assistant"}) {
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(s) + ".Init"), 1) << s;
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(s) + ".Start"), 1) << s;
    EXPECT_LT(indexOf(log, std::string(s) + ".Init"), hb) << "every Init before the heartbeat";
    EXPECT_GT(indexOf(log, std::string(s) + ".Start"), hb) << "every Start after the heartbeat";
  }
  EXPECT_EQ(m.services().count("kymoService"), 1u);
  EXPECT_EQ(m.services().count("mavroService"), 1u);
  EXPECT_EQ(m.services().count("assistant"), 1u);
}

TEST(ServiceManager, RegisteringAnExistingKeyKeepsTheNewerService) {
  std::vector<std::string> log;
  // The hooks are empty, so the test avoids the steps that would call them and registers its
  // services directly.
  servicemanager m(ManagerHooks{});
  m.RegisterService("kymoService", std::make_unique<Recorder>("old", &log));
  m.RegisterService("kymoService", std::make_unique<Recorder>("new", &log));
  m.InitService();
  EXPECT_EQ(m.services().size(), 1u);
  // The replaced service must not be initialised at all, so "old.Init" is absent and not merely
  // earlier.
  EXPECT_EQ(log, std::vector<std::string>{"new.Init"});
}
