#pragma once
// Work that blocks for as long as something outside runs (a child process) gets a thread of its
// own, so it never holds up a shared worker; the set owns those threads. Finished threads are
// joined when the next job is spawned and at destruction.
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace agent::runtime {

class ThreadSet {
 public:
  ThreadSet();
  ~ThreadSet();  // requests stop of every job still running, then joins them all
  ThreadSet(const ThreadSet&) = delete;
  ThreadSet& operator=(const ThreadSet&) = delete;

  // Runs `job` on a new thread. Its stop token is requested at destruction; a job must then
  // return promptly. False when the thread could not be created (the job is not run).
  bool spawn(std::function<void(std::stop_token)> job);

  // Jobs started and not yet returned.
  std::size_t running() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace agent::runtime
