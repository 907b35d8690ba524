/*
 * Reports the platform the agent was compiled for, from constants and the compiler's target
 * macros, without asking the running system.
 */
#include "platform/build_info.h"

namespace agent::platform {

const char* buildOsName() {
  return "windows";
}

bool IsWindowsOs() {
  return true;
}

// An amd64 build emulated on an ARM64 machine still returns "amd64".
const char* buildOsArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace agent::platform
