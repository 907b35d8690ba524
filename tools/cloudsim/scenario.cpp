/*
 * Builds the JSON texts that a heartbeat answer pushes to the agent and installs them on a
 * simulator. Both config builders return serialized JSON, which installDemoScenario places in one
 * HbAnswer. The two heartbeat answers become route defaults, so scripted rules still take
 * precedence over them, while task replies go through a scripted handler that works out its answer
 * per request.
 */
#include "cloudsim/scenario.h"

#include "cloudsim/documents.h"
#include "core/utils/text/json.h"

namespace cloudsim {

using agent::utils::json::OrderedJson;

std::string demoKymoConfig(bool enable) {
  // enable_processes is a JSON list carried as a string, whereas specified_procs is a real array.
  OrderedJson d = {
      {"enable", enable}, {"enable_processes", "[]"}, {"specified_procs", OrderedJson::array()}};
  return agent::utils::json::dump(d);
}

std::string demoMavroConfig(const DemoOptions& opt) {
  OrderedJson groups = OrderedJson::array();
  // Without a first pattern the further ones are ignored too, and Groups goes out empty with
  // enable still true.
  if (!opt.logPattern.empty()) {
    auto topic = [](const std::string& id, const std::string& pattern) {
      return OrderedJson{{"LogTopicId", id},
                         {"Path", pattern},
                         {"TimeExtractMode", "SYSTEM_TIME"},
                         {"TimeExtractPattern", ""},
                         {"SingleLineLog", true},
                         {"MultiLineLogMarkTimePattern", ""},
                         {"MultiLineLogMarkRegex", ""},
                         {"IsOsLog", false}};
    };
    OrderedJson topics = OrderedJson::array({topic(opt.topicId, opt.logPattern)});
    for (std::size_t i = 0; i < opt.moreLogPatterns.size(); ++i) {
      // The first topic keeps the bare id, so i = 0 gives "demo-topic-2" and i = 1 gives
      // "demo-topic-3".
      topics.push_back(topic(opt.topicId + "-" + std::to_string(i + 2), opt.moreLogPatterns[i]));
    }
    groups.push_back({{"GroupId", opt.groupId}, {"Topics", std::move(topics)}});
  }
  OrderedJson conf = {{"Groups", groups}};
  // "conf" is itself a JSON document carried as a string.
  OrderedJson d = {{"enable", true}, {"conf", agent::utils::json::dump(conf)}};
  return agent::utils::json::dump(d);
}

void acknowledgeTaskReplies(Sim& sim) {
  sim.handle(Match::of(Route::TaskReply), [](const Recorded& r) {
    // A body that does not parse, or has no tasks array, still gets a 200 with an empty list.
    OrderedJson ids = OrderedJson::array();
    if (auto doc = agent::utils::json::parse(r.body)) {
      if (const auto* tasks = agent::utils::json::find(*doc, "tasks"); tasks && tasks->is_array()) {
        for (const auto& t : *tasks) {
          if (auto id = agent::utils::json::getString(t, "invocation_id")) ids.push_back(*id);
        }
      }
    }
    return Reply::json(200, agent::utils::json::dump(OrderedJson{{"succeeded_list", ids}}));
  });
}

void installDemoScenario(Sim& sim, const DemoOptions& opt) {
  HbAnswer hb;
  hb.kymoConfig = demoKymoConfig(opt.metrics);
  hb.mavroConfig = demoMavroConfig(opt);
  sim.setDefaultReply(Route::AgentStatus, Reply::json(200, hbResponseJson(hb)));
  sim.setDefaultReply(Route::AssistantHeartbeat, Reply::json(200, assistantHeartbeatJson(true)));
  acknowledgeTaskReplies(sim);
}

}  // namespace cloudsim
