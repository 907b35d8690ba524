// The "info" file of the upgrade folder, left by an earlier run or edited by hand.
#include <cstdlib>

#include "core/upgrade/upgrade.h"
#include "fuzz_target.h"

FUZZ_TARGET(upgrade_info) {
  auto info = agent::upgrade::parseInfo(fuzzing::text(data, size));
  if (!info) return;
  // The agent writes the file with toJson and reads it back with parseInfo: every record it
  // accepts must survive that.
  auto back = agent::upgrade::parseInfo(info->toJson());
  if (!back || back->Version != info->Version || back->File != info->File ||
      back->Size != info->Size || back->Md5 != info->Md5) {
    std::abort();
  }
}
