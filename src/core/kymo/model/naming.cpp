#include "core/kymo/model/naming.h"

#include <re2/re2.h>

#include "platform/crypto.h"

namespace agent::kymo::model {

namespace {

bool startsWith(std::string_view s, std::string_view p) {
  return s.starts_with(p);
}

// Compiled on first use and shared; RE2 objects are safe to use from several threads.
const RE2& separatedNamePattern() {
  static const RE2 re(R"(^([0-9A-Za-z]|_|/)*(-|~|\.|/){1,}([0-9A-Za-z]|_|/|-|~|\.)*$)");
  return re;
}

const RE2& identifierPattern() {
  static const RE2 re(R"(^([a-z]|[A-Z]){1}([a-z]|[A-Z]|[0-9]|_)*$)");
  return re;
}

constexpr std::size_t MAX_PLAIN_NAME_BYTES = 64;

}  // namespace

std::string generateHashID(std::string_view text) {
  return "id_" + platform::toHex(platform::md5(text));
}

std::string GetMountPrefix(std::string_view prefix) {
  std::string out;
  out.reserve(prefix.size() + 8);
  for (char c : prefix) {
    if (c == '/') {
      out += "SlAsH";
    } else if (c != ':') {
      out.push_back(c);
    }
  }
  out.push_back('_');
  return out;
}

std::string AliasMetricName(std::string_view name) {
  const re2::StringPiece text(name.data(), name.size());
  if (RE2::PartialMatch(text, separatedNamePattern()) ||
      (name.size() > MAX_PLAIN_NAME_BYTES && RE2::PartialMatch(text, identifierPattern()))) {
    return generateHashID(name);
  }
  return {};
}

std::string getOldMetricName(std::string_view name, std::string_view prefix) {
  if (prefix.empty()) return std::string(name);
  if (startsWith(name, "disk_")) return GetMountPrefix(prefix).append(name);
  if (startsWith(name, "proc_")) {
    // "proc_cpu" under prefix H was "proc_H_cpu": the part after the leading "proc", cut at the
    // next "proc" if the name has one.
    std::string_view rest = name.substr(4);
    if (auto next = rest.find("proc"); next != std::string_view::npos) rest = rest.substr(0, next);
    std::string out = "proc_";
    out.append(prefix).append(rest);
    return out;
  }
  if (startsWith(name, "gpu_")) {
    std::string out = "slot";
    out.append(prefix).append("_").append(name);
    return out;
  }
  if (startsWith(prefix, "md") && name.ends_with("_device")) {
    std::string out(prefix);
    out.append("_").append(name);
    return out;
  }
  return {};
}

}  // namespace agent::kymo::model
