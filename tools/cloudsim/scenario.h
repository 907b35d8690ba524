#pragma once
// Ready-made behaviours for demos and end-to-end tests.
#include <string>
#include <vector>

#include "cloudsim/sim.h"

namespace cloudsim {

struct DemoOptions {
  std::string logPattern;  // file pattern the pushed log group collects; no group when empty
  std::string groupId = "demo-group";
  std::string topicId = "demo-topic";
  // Further topics of the same group, one per pattern, with the ids topicId + "-2", "-3", ...
  std::vector<std::string> moreLogPatterns;
  // False: the pushed "kymo_config" switches metric collection off, for measuring the log job.
  bool metrics = true;
};

// The "kymo_config" text that switches metric collection on (or off) with no monitored processes.
std::string demoKymoConfig(bool enable = true);
// The "mavro_config" text that switches log collection on with one single-line group collecting
// `opt.logPattern` (and `opt.moreLogPatterns`, a topic each), stamped with the collection time.
std::string demoMavroConfig(const DemoOptions& opt);

// Task replies are answered by acknowledging every invocation they report, as a server that has
// taken note of each.
void acknowledgeTaskReplies(Sim& sim);

// Heartbeat answers carry both texts (and the agent's own version, so no download starts); the
// assistant heartbeat answers assist_switch on; task replies are acknowledged.
void installDemoScenario(Sim& sim, const DemoOptions& opt);

}  // namespace cloudsim
