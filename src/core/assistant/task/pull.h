#pragma once
// Asking the assistant's server for this instance's tasks, and registering what it hands out.
#include <vector>

#include "core/assistant/config/assistant_client.h"
#include "core/assistant/task/model/task_pulled.h"
#include "core/assistant/task/task_kinds.h"

namespace agent::assistant::task {

// One pull: the tasks in the server's order; empty on any failure (each logged).
std::vector<TaskPulled> pullTasks(const config::AssistantClient& client);

// One pull and registration pass.
void pullTasksExec(const config::AssistantClient& client, TaskEnv& env);

}  // namespace agent::assistant::task
