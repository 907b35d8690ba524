#include "core/runtime/thread_set.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace agent::runtime {

struct ThreadSet::State {
  struct Entry {
    std::jthread thread;
    // Set by the job's thread as its last step, so a reaper's join never waits for the job.
    std::shared_ptr<std::atomic<bool>> finished;
  };
  mutable std::mutex mutex;
  std::list<Entry> entries;
  std::atomic<std::size_t> running{0};
};

ThreadSet::ThreadSet() : state_(std::make_unique<State>()) {}

ThreadSet::~ThreadSet() {
  std::list<State::Entry> all;
  {
    std::lock_guard lock(state_->mutex);
    all.swap(state_->entries);
  }
  for (auto& e : all) e.thread.request_stop();
  all.clear();  // joins
}

bool ThreadSet::spawn(std::function<void(std::stop_token)> job) {
  // Declared before the lock, so finished threads are joined after it is released; they are past
  // their job, so the join is brief.
  std::list<State::Entry> finished;
  std::lock_guard lock(state_->mutex);
  for (auto it = state_->entries.begin(); it != state_->entries.end();) {
    auto next = std::next(it);
    if (it->finished->load()) finished.splice(finished.end(), state_->entries, it);
    it = next;
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  state_->running.fetch_add(1);
  try {
    std::jthread thread(
        [job = std::move(job), flag, state = state_.get()](std::stop_token stop) mutable {
          job(stop);
          // What the job holds (a child process, a callback) is released when it returns, not when
          // the thread is reaped at some later spawn.
          job = nullptr;
          state->running.fetch_sub(1);
          flag->store(true);
        });
    state_->entries.push_back({std::move(thread), std::move(flag)});
  } catch (const std::system_error&) {
    state_->running.fetch_sub(1);
    return false;
  }
  return true;
}

std::size_t ThreadSet::running() const {
  return state_->running.load();
}

}  // namespace agent::runtime
