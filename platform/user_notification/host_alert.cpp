// The alert handed to whoever drives the host (the home screen), which answers it on the host's
// own streams.
#include "platform/user_notification.h"

namespace {

// Gives nothing for a missing key and also for a value that is not a string, so the channel can
// tell an absent text from an empty one.
std::optional<std::string> Text(const Ref<NSDictionary>& dictionary, const char* key) {
  auto text = As<NSString>(objectForKey(dictionary, key));
  if (!text) return std::nullopt;
  return text->UTF8String();
}

class HostAlert : public UserNotificationAlert {
 public:
  explicit HostAlert(std::shared_ptr<HostAlertChannel> channel) : channel_(std::move(channel)) {}

  // Ignores the timeout: the call lasts as long as the channel's receive does.
  void receiveResponse(CFTimeInterval, CFOptionFlags* responseFlags) override {
    std::optional<CFOptionFlags> answer = channel_->receive();
    // No answer leaves the word as it was.
    if (answer && responseFlags != nullptr) *responseFlags = *answer;
  }

 private:
  // Shared with the service, so the channel outlives a service that is replaced while this alert
  // is still unanswered.
  std::shared_ptr<HostAlertChannel> channel_;
};

}  // namespace

std::unique_ptr<UserNotificationAlert> HostNotificationService::createAlert(
    const Ref<NSDictionary>& dictionary, CFTimeInterval, CFOptionFlags) {
  if (!channel_) return nullptr;
  UserNotificationTexts texts;
  texts.header = Text(dictionary, kCFUserNotificationAlertHeaderKey);
  texts.message = Text(dictionary, kCFUserNotificationAlertMessageKey);
  texts.defaultButton = Text(dictionary, kCFUserNotificationDefaultButtonTitleKey);
  texts.alternateButton = Text(dictionary, kCFUserNotificationAlternateButtonTitleKey);
  texts.otherButton = Text(dictionary, kCFUserNotificationOtherButtonTitleKey);
  if (!channel_->post(texts)) return nullptr;
  return std::make_unique<HostAlert>(channel_);
}
