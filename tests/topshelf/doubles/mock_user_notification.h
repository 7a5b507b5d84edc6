// An alert service the test controls, and an alert that answers with a word the test chose (or
// not at all).
#pragma once

#include <gmock/gmock.h>

#include <optional>

#include "platform/user_notification.h"

class MockUserNotificationService : public UserNotificationService {
 public:
  MOCK_METHOD(std::unique_ptr<UserNotificationAlert>, createAlert,
              (const Ref<NSDictionary>&, CFTimeInterval, CFOptionFlags), (override));
};

class ScriptedAlert : public UserNotificationAlert {
 public:
  explicit ScriptedAlert(std::optional<CFOptionFlags> answer) : answer_(answer) {}
  void receiveResponse(CFTimeInterval, CFOptionFlags* responseFlags) override {
    if (answer_) *responseFlags = *answer_;
  }

 private:
  std::optional<CFOptionFlags> answer_;
};
