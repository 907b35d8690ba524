#pragma once
// What the service sets up for itself at each start, so it holds whatever installed it.
#include <string>

namespace agent::korvane {

inline constexpr wchar_t SERVICE_NAME[] = L"korvane";

// Recovery actions: the service control manager starts a supervisor that died again after 10 s,
// every time. Empty on success, else why not.
std::string setRecoveryActions();

// `folder` (the agent's, with everything in it) writable only by SYSTEM and the administrators,
// readable and runnable by users, inheritance from above cut: the agent runs plug-ins and tasks
// from there with SYSTEM's rights. Empty on success, else why not.
std::string protectFolder(const std::wstring& folder);

}  // namespace agent::korvane
