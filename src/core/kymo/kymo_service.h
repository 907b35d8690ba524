#pragma once
// Metrics service. Init loads its configuration; Start launches its tasks.
#include "core/manager/service.h"

namespace agent::kymo {

class KymoService : public manager::Service {
 public:
  void Init() override;
  void Start() override;
};

}  // namespace agent::kymo
