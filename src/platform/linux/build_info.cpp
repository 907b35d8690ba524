/*
 * Names the system and architecture the binary was compiled for.
 */
#include "platform/build_info.h"

namespace agent::platform {

const char* buildOsName() {
  return "linux";
}

bool IsWindowsOs() {
  return false;
}

// The compiler's target decides: an i386 build says "386" even on a 64-bit kernel.
const char* buildOsArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace agent::platform
