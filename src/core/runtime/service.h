#pragma once
// What every service offers the manager. A service object is created empty; Init loads its own
// configuration (waiting for it where its loader waits) and creates what it needs; Start launches
// its concurrent tasks and returns without waiting for them.
namespace agent::runtime {

class Service {
 public:
  virtual ~Service() = default;
  virtual void Init() = 0;
  virtual void Start() = 0;
};

}  // namespace agent::runtime
