// The log service's configuration listener takes every pushed text from start-up on.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/mavro/mavro_service.h"
#include "core/runtime/channel.h"

using namespace std::chrono_literals;

TEST(MavroService, ListenerTakesMorePushesThanTheQueueHolds) {
  agent::runtime::Channel<std::string> pushes(20);
  agent::mavro::MavroService service(pushes);
  service.Init();
  service.Start();
  // The heartbeat consumer waits on a full queue; with a listener no push waits for long.
  for (int i = 0; i < 100; ++i) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    bool sent = false;
    while (!sent && std::chrono::steady_clock::now() < deadline) {
      sent = pushes.try_send(std::to_string(i));
      if (!sent) std::this_thread::yield();
    }
    ASSERT_TRUE(sent) << "push " << i << " found the queue full";
  }
}
