/*
 * Both identifiers come from one MD5 routine; the PID form only builds the joined text and hands
 * it on.
 */
#include "core/kymo/collectors/process_hash.h"

#include "platform/crypto.h"

namespace agent::kymo::collectors {

std::string GenerateHashID(std::string_view pname, int pid) {
  std::string text(pname);
  text += std::to_string(pid);
  return GenerateHashIDByPname(text);
}

std::string GenerateHashIDByPname(std::string_view text) {
  return platform::toHex(platform::md5(text));
}

}  // namespace agent::kymo::collectors
