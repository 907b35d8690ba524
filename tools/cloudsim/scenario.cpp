#include "cloudsim/scenario.h"

#include "cloudsim/documents.h"
#include "core/utils/text/json.h"

namespace cloudsim {

using agent::utils::json::OrderedJson;

std::string demoKymoConfig() {
  OrderedJson d = {
      {"enable", true}, {"enable_processes", "[]"}, {"specified_procs", OrderedJson::array()}};
  return agent::utils::json::dump(d);
}

std::string demoMavroConfig(const DemoOptions& opt) {
  OrderedJson groups = OrderedJson::array();
  if (!opt.logPattern.empty()) {
    OrderedJson topic = {{"LogTopicId", opt.topicId},
                         {"Path", opt.logPattern},
                         {"TimeExtractMode", "SYSTEM_TIME"},
                         {"TimeExtractPattern", ""},
                         {"SingleLineLog", true},
                         {"MultiLineLogMarkTimePattern", ""},
                         {"MultiLineLogMarkRegex", ""},
                         {"IsOsLog", false}};
    groups.push_back({{"GroupId", opt.groupId}, {"Topics", OrderedJson::array({topic})}});
  }
  OrderedJson conf = {{"Groups", groups}};
  // "conf" is itself a JSON document carried as a string.
  OrderedJson d = {{"enable", true}, {"conf", agent::utils::json::dump(conf)}};
  return agent::utils::json::dump(d);
}

void acknowledgeTaskReplies(Sim& sim) {
  sim.handle(Match::of(Route::TaskReply), [](const Recorded& r) {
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
  hb.kymoConfig = demoKymoConfig();
  hb.mavroConfig = demoMavroConfig(opt);
  sim.setDefaultReply(Route::AgentStatus, Reply::json(200, hbResponseJson(hb)));
  sim.setDefaultReply(Route::AssistantHeartbeat, Reply::json(200, assistantHeartbeatJson(true)));
  acknowledgeTaskReplies(sim);
}

}  // namespace cloudsim
