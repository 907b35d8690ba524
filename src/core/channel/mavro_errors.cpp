/*
 * Drains the queued error reports into one JSON text; reports leave the queue as they are written,
 * so a second call carries only newer ones.
 */
#include "core/channel/mavro_errors.h"

#include "core/utils/text/json_writer.h"

namespace agent::channel {

std::string MavroErrorQueue::GetMavroDetail() {
  std::string out;
  utils::json::Writer w(out);
  w.beginObject().key("errors").beginArray();
  // The bound ends the loop even when reports keep arriving during the drain.
  for (std::size_t n = 0; n < MAVRO_ERROR_CHAN_CAPACITY; ++n) {
    auto e = chan_.try_recv();
    if (!e) break;
    w.beginObject().key("code").value(e->Code).key("message").value(e->Message).endObject();
  }
  w.endArray().endObject();
  return out;
}

}  // namespace agent::channel
