#pragma once
// Sets the local time zone (through TZ) for one test and puts the previous one back.
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/timezone.h"

namespace agent::testing {

class LocalZone {
 public:
  explicit LocalZone(const std::string& tz)
      : oldTz_(platform::getEnv("TZ")), oldZone_(platform::localZoneName()) {
    platform::setEnv("TZ", tz);
    platform::reloadLocalZone();
  }
  // An unset TZ cannot be unset again portably; naming the zone it gave keeps the same local time.
  ~LocalZone() {
    platform::setEnv("TZ", oldTz_ ? *oldTz_ : oldZone_);
    platform::reloadLocalZone();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> oldTz_;
  std::string oldZone_;
};

}  // namespace agent::testing
