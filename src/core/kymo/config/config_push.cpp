/*
 * Applies a pushed text in three stages, each with its own store update: the switch, the process
 * list, the command-line fragments. A stage decodes its member completely before it touches the
 * store, so a bad member changes nothing itself. Between decoding and storing, the probe splits
 * the process list into entries to keep and entries to report as ended.
 */
#include "core/kymo/config/config_push.h"

#include <memory>
#include <string>
#include <utility>

#include "core/kymo/config/kymo_config_json.h"
#include "core/logs/loggers.h"

namespace agent::kymo::config {

namespace json = agent::utils::json;
using agent::utils::Result;

void applyPushedConfig(std::string_view text, ConfigStore& store,
                       runtime::Channel<model::ChProcessList>& chProcessInfo,
                       const ProcessProbe& processExists) {
  auto& log = logs::kymoLogger();
  // The text is quoted in several messages; its stray bytes must not reach the log as they are.
  const std::string shown = json::logSafe(text);
  log.debug("Kymo config is {}", shown);
  if (auto note = json::invalidUtf8Note(text, "Kymo config push")) log.warn("{}", *note);
  // The result is not tested here but goes to the require helpers as it is, which leaves a parse
  // error to them.
  const auto doc = json::parse(text);

  auto enable = json::requireBool(doc, "enable");
  if (!enable) {
    log.error("Failed to parse config :[{}] to get enable, error is {}", shown,
              enable.error().message());
    return;
  }
  const bool enabled = *enable;
  store.update([&](KYMOConfig& c) { c.Enable = enabled; });

  auto procsText = json::requireString(doc, "enable_processes");
  if (!procsText) {
    log.error("Failed to parse config :[{}] to get enable_processes, error is {}", shown,
              procsText.error().message());
    return;
  }
  // The member is JSON text inside a string, hence a second parse. A parse error is folded into
  // the decoder's result type, so one check covers both.
  const auto procsDoc = json::parse(*procsText);
  auto procs = procsDoc ? decodeProcessList(*procsDoc)
                        : Result<std::vector<HbProcess>>(std::unexpected(procsDoc.error()));
  if (!procs) {
    log.error("Failed to unmarshal enable process list, error is {}", procs.error().message());
    return;
  }

  // With PID 10 running, 11 ended and 12 unreadable, kept gets 10, ended gets 11, and 12 is only
  // logged.
  std::vector<HbProcess> kept;
  model::ChProcessList ended;
  for (auto& p : *procs) {
    auto exists = processExists(p.Pid);
    if (!exists) {
      log.error("Failed to check process exist, error is {}", exists.error().message());
    } else if (*exists) {
      kept.push_back(std::move(p));
    } else {
      auto info = std::make_shared<model::ProcessInfo>();
      info->Pid = p.Pid;
      info->Pname = p.Pname;
      info->Status = false;
      ended.push_back(std::move(info));
    }
  }
  // The queue is closed only when the service is torn down; then the report has nowhere to go.
  if (!ended.empty()) chProcessInfo.send(std::move(ended));
  // The send above can wait on a full queue, and until it returns readers still see the old list.
  // The list is replaced as a whole, so a push whose processes have all ended leaves it empty.
  store.update([&](KYMOConfig& c) { c.EnableProcessList = std::move(kept); });

  auto specified = json::requireMember(doc, "specified_procs");
  if (!specified) {
    log.error("Failed to parse config :[{}] to get specified_procs, error is {}", shown,
              specified.error().message());
    return;
  }
  auto list = decodeStringList(**specified);
  if (!list) {
    log.error("Failed to unmarshal specified process list, error is {}", list.error().message());
    return;
  }
  store.update([&](KYMOConfig& c) { c.SpecifiedProcList = std::move(*list); });
}

}  // namespace agent::kymo::config
