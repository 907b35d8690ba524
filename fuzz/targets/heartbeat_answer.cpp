// The answers to both heartbeats: the agent's (offers and pushed configurations) and the
// assistant's (the assist switch).
#include "core/assistant/heartbeat/assistant_heartbeat.h"
#include "core/channel/hb_entity.h"
#include "fuzz_target.h"

FUZZ_TARGET(heartbeat_answer) {
  const auto body = fuzzing::text(data, size);
  (void)agent::channel::parseHBResponse(body);
  (void)agent::assistant::heartbeat::parseHBResp(body);
}
