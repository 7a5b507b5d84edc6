// Whether the device runs in the store demonstration mode. The host says so through the service
// it hands in; without one the device is not in demonstration mode.
#pragma once

#include <memory>

class StoreDemoModeService {
 public:
  virtual ~StoreDemoModeService() = default;
  virtual bool isRunningInStoreDemoMode() = 0;
};

// The answer the host fixed when it started (its --store-demo-mode option).
class FixedStoreDemoMode : public StoreDemoModeService {
 public:
  explicit FixedStoreDemoMode(bool running) : running_(running) {}
  bool isRunningInStoreDemoMode() override { return running_; }

 private:
  bool running_;
};

class UIApplication {
 public:
  static bool isRunningInStoreDemoMode();
  static void setStoreDemoModeService(std::shared_ptr<StoreDemoModeService> service);
};
