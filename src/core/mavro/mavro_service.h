#pragma once
// Log service. Init loads its configuration; Start launches its tasks.
#include "core/manager/service.h"

namespace agent::mavro {

class MavroService : public manager::Service {
 public:
  void Init() override;
  void Start() override;
};

}  // namespace agent::mavro
