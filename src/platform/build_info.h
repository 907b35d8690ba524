#pragma once
// What this binary was built for, as the heartbeat and the assistant report it.
namespace agent::platform {

const char* buildOsName();  // "linux" in the Linux build, "windows" in the Windows build
const char* buildOsArch();  // "amd64" on x86-64, "arm64" on AArch64
bool IsWindowsOs();         // true only in the Windows build

}  // namespace agent::platform
