// The assistant's answers from the cloud: a pull of tasks or the reply to a report, picked by the
// first byte.
#include "core/assistant/task/model/task_pulled.h"
#include "core/assistant/task/reply.h"
#include "fuzz_target.h"

FUZZ_TARGET(assistant_answers) {
  if (size == 0) return;
  const auto text = fuzzing::text(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)agent::assistant::task::parsePullTaskResp(text);
  } else {
    (void)agent::assistant::task::parseReplyTaskResp(text);
  }
}
