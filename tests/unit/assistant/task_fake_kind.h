#pragma once
// A task kind for tests: records the operations called, can be told to fail them, and finishes
// its run when the test says so.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/assistant/task/model/task_interface.h"

namespace testsupport {

struct FakeKindState {
  std::mutex mu;
  int runs = 0, cancels = 0, pauses = 0, carryOns = 0;
  bool failRun = false, failCancel = false;
  // Finish synchronously inside Run with this code (a cancel task does).
  std::optional<int> finishInRun;
  agent::assistant::task::Completion done;

  // Calls the completion of the last run, as the work's end would.
  void finish(int code, std::optional<std::string> output = std::nullopt) {
    agent::assistant::task::Completion d;
    {
      std::lock_guard lock(mu);
      d = done;
    }
    if (d) d(code, std::move(output));
  }
  int count(const int& field) {
    std::lock_guard lock(mu);
    return field;
  }
};

class FakeKind : public agent::assistant::task::TaskInterface {
 public:
  explicit FakeKind(std::shared_ptr<FakeKindState> s) : s_(std::move(s)) {}
  agent::utils::Result<void> Cancel() override {
    std::lock_guard lock(s_->mu);
    ++s_->cancels;
    if (s_->failCancel) return agent::utils::fail("cannot cancel");
    return {};
  }
  agent::utils::Result<void> CarryOn() override {
    std::lock_guard lock(s_->mu);
    ++s_->carryOns;
    return {};
  }
  agent::utils::Result<void> Pause() override {
    std::lock_guard lock(s_->mu);
    ++s_->pauses;
    return {};
  }
  agent::utils::Result<void> Run(agent::assistant::task::Completion done) override {
    std::optional<int> now;
    {
      std::lock_guard lock(s_->mu);
      ++s_->runs;
      if (s_->failRun) return agent::utils::fail("cannot start");
      s_->done = done;
      now = s_->finishInRun;
    }
    if (now) done(*now, std::nullopt);
    return {};
  }

 private:
  std::shared_ptr<FakeKindState> s_;
};

}  // namespace testsupport
