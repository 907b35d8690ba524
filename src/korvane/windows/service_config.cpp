#include "korvane/windows/service_config.h"

#include <windows.h>
// Needs windows.h first.
#include <aclapi.h>
#include <sddl.h>

#include "korvane/windows/job_agent.h"

namespace agent::korvane {

std::string setRecoveryActions() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return lastErrorText("OpenSCManager");
  SC_HANDLE service = OpenServiceW(scm, SERVICE_NAME, SERVICE_CHANGE_CONFIG | SERVICE_START);
  if (!service) {
    auto why = lastErrorText("OpenService");
    CloseServiceHandle(scm);
    return why;
  }
  SC_ACTION actions[3];
  for (auto& a : actions) a = {SC_ACTION_RESTART, 10'000};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86'400;
  failure.cActions = 3;  // the last action repeats for every later failure
  failure.lpsaActions = actions;
  std::string why;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    why = lastErrorText("ChangeServiceConfig2(failure actions)");
  }
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return why;
}

std::string protectFolder(const std::wstring& folder) {
  // P: protected (nothing inherited from above); full control for SYSTEM and the administrators,
  // read and execute for users; both inherited by every file and folder below.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", SDDL_REVISION_1, &sd,
          nullptr)) {
    return lastErrorText("ConvertStringSecurityDescriptorToSecurityDescriptor");
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring path = folder;
  DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return "SetNamedSecurityInfo failed (error " + std::to_string(rc) + ")";
  return {};
}

}  // namespace agent::korvane
