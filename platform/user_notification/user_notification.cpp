/*
 * Routes the C-style notification calls to whichever service was last installed.
 * CFUserNotificationCreate takes a copy of the current service pointer, asks that service for an
 * alert and wraps the alert in a heap object. CFUserNotificationReceiveResponse forwards to that
 * alert, and CFRelease destroys both. Without an installed service, creation fails with error -1.
 * The mutex guards just the service pointer, so calls on one notification are not serialized here.
 */
#include "platform/user_notification.h"

#include <mutex>

struct CFUserNotification {
  std::unique_ptr<UserNotificationAlert> alert;
};

const char* const kCFUserNotificationAlertHeaderKey = "AlertHeader";
const char* const kCFUserNotificationAlertMessageKey = "AlertMessage";
const char* const kCFUserNotificationDefaultButtonTitleKey = "DefaultButtonTitle";
const char* const kCFUserNotificationAlternateButtonTitleKey = "AlternateButtonTitle";
const char* const kCFUserNotificationOtherButtonTitleKey = "OtherButtonTitle";

namespace {

std::mutex& ServiceMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<UserNotificationService>& CurrentService() {
  static std::shared_ptr<UserNotificationService> service;
  return service;
}

class FixedResponseAlert : public UserNotificationAlert {
 public:
  FixedResponseAlert(bool answers, CFOptionFlags response)
      : answers_(answers), response_(response) {}
  void receiveResponse(CFTimeInterval, CFOptionFlags* responseFlags) override {
    // With answers_ false the caller's word stays untouched, yet CFUserNotificationReceiveResponse
    // still returns 0. A caller has to preset the word to tell a missing answer from a real one.
    if (answers_ && responseFlags != nullptr) *responseFlags = response_;
  }

 private:
  bool answers_;
  CFOptionFlags response_;
};

}  // namespace

void CFUserNotificationSetService(std::shared_ptr<UserNotificationService> service) {
  std::lock_guard<std::mutex> lock(ServiceMutex());
  CurrentService() = std::move(service);
}

CFUserNotificationRef CFUserNotificationCreate(CFAllocatorRef, CFTimeInterval timeout,
                                               CFOptionFlags flags, SInt32* error,
                                               const Ref<NSDictionary>& dictionary) {
  std::shared_ptr<UserNotificationService> service;
  {
    // The lock covers just the copy, so createAlert runs unlocked and may take long or even
    // replace the service. The local shared_ptr keeps this service alive until the function
    // returns.
    std::lock_guard<std::mutex> lock(ServiceMutex());
    service = CurrentService();
  }
  std::unique_ptr<UserNotificationAlert> alert =
      service ? service->createAlert(dictionary, timeout, flags) : nullptr;
  if (!alert) {
    if (error != nullptr) *error = -1;
    return nullptr;
  }
  if (error != nullptr) *error = 0;
  return new CFUserNotification{std::move(alert)};
}

SInt32 CFUserNotificationReceiveResponse(CFUserNotificationRef userNotification,
                                         CFTimeInterval timeout, CFOptionFlags* responseFlags) {
  if (userNotification == nullptr || !userNotification->alert) return -1;
  userNotification->alert->receiveResponse(timeout, responseFlags);
  return 0;
}

void CFRelease(CFUserNotificationRef userNotification) {
  delete userNotification;
}

std::unique_ptr<UserNotificationAlert> FixedResponseNotificationService::createAlert(
    const Ref<NSDictionary>&, CFTimeInterval, CFOptionFlags) {
  return std::make_unique<FixedResponseAlert>(answers_, response_);
}
