/*
 * Keeps the current service behind a mutex; a query copies the shared pointer under the lock and
 * calls the service after unlocking, so a replacement made meanwhile neither waits for the call
 * nor destroys the service in use.
 */
#include "platform/store_demo_mode.h"

#include <mutex>

namespace {

std::mutex& ServiceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<StoreDemoModeService>& CurrentService() {
  static std::shared_ptr<StoreDemoModeService> service;
  return service;
}

}  // namespace

bool UIApplication::isRunningInStoreDemoMode() {
  std::shared_ptr<StoreDemoModeService> service;
  {
    std::lock_guard<std::mutex> lock(ServiceMutex());
    service = CurrentService();
  }
  return service && service->isRunningInStoreDemoMode();
}

void UIApplication::setStoreDemoModeService(std::shared_ptr<StoreDemoModeService> service) {
  std::lock_guard<std::mutex> lock(ServiceMutex());
  CurrentService() = std::move(service);
}
