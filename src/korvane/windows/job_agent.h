#pragma once
// The agent process on Windows: agent.exe from the service's folder, in a job object that ends
// with the service (so a supervisor that dies leaves no agent behind to fight its successor).
#include <windows.h>

#include <string>

#include "korvane/supervisor.h"

namespace agent::korvane {

class JobAgent : public AgentProcess {
 public:
  explicit JobAgent(std::wstring folder);
  ~JobAgent() override;
  JobAgent(const JobAgent&) = delete;
  JobAgent& operator=(const JobAgent&) = delete;

  std::expected<std::uint32_t, std::string> start() override;
  std::optional<std::int32_t> exitStatus() override;
  bool endJob(std::chrono::milliseconds limit) override;
  std::expected<void, std::string> startStopCommand() override;
  std::optional<std::int32_t> waitStopCommand(std::chrono::milliseconds limit) override;
  void killStopCommand() override;

  // Signalled when the running agent ends; null when none was started.
  HANDLE processHandle() const { return process_; }

 private:
  std::expected<PROCESS_INFORMATION, std::string> launch(const std::wstring& args, bool suspended);
  void release();

  std::wstring folder_, exe_;
  HANDLE job_ = nullptr;
  HANDLE process_ = nullptr;
  HANDLE stopCommand_ = nullptr;
};

// "text (error N)" for the calling thread's last Win32 error.
std::string lastErrorText(const char* what);

}  // namespace agent::korvane
