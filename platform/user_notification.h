// User-notification alerts: a modal alert built from a dictionary of texts, put on screen by the
// alert service that the host hands in, and answered with a response-flags word.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/cf_base.h"
#include "platform/foundation.h"

using CFTimeInterval = double;
using SInt32 = std::int32_t;

// Alert levels (the flags of CFUserNotificationCreate).
inline constexpr CFOptionFlags kCFUserNotificationStopAlertLevel = 0;
inline constexpr CFOptionFlags kCFUserNotificationNoteAlertLevel = 1;
inline constexpr CFOptionFlags kCFUserNotificationCautionAlertLevel = 2;
inline constexpr CFOptionFlags kCFUserNotificationPlainAlertLevel = 3;

// Answers, in the response-flags word.
inline constexpr CFOptionFlags kCFUserNotificationDefaultResponse = 0;
inline constexpr CFOptionFlags kCFUserNotificationAlternateResponse = 1;
inline constexpr CFOptionFlags kCFUserNotificationOtherResponse = 2;
inline constexpr CFOptionFlags kCFUserNotificationCancelResponse = 3;

// Keys of the alert dictionary; their values are strings.
extern const char* const kCFUserNotificationAlertHeaderKey;
extern const char* const kCFUserNotificationAlertMessageKey;
extern const char* const kCFUserNotificationDefaultButtonTitleKey;
extern const char* const kCFUserNotificationAlternateButtonTitleKey;
extern const char* const kCFUserNotificationOtherButtonTitleKey;

// One alert on screen, as a service shows it.
class UserNotificationAlert {
 public:
  virtual ~UserNotificationAlert() = default;
  // Returns once the user has answered, with the answer in *responseFlags; an alert that gets
  // no answer leaves the word as it was.
  virtual void receiveResponse(CFTimeInterval timeout, CFOptionFlags* responseFlags) = 0;
};

class UserNotificationService {
 public:
  virtual ~UserNotificationService() = default;
  // Puts the alert on screen; null when it cannot.
  virtual std::unique_ptr<UserNotificationAlert> createAlert(const Ref<NSDictionary>& dictionary,
                                                             CFTimeInterval timeout,
                                                             CFOptionFlags flags) = 0;
};

// The service alerts go to. Without one, no alert can be created.
void CFUserNotificationSetService(std::shared_ptr<UserNotificationService> service);

struct CFUserNotification;
using CFUserNotificationRef = CFUserNotification*;

// An alert now on screen, or null when the service cannot show one (then *error, when given,
// is non-zero).
CFUserNotificationRef CFUserNotificationCreate(CFAllocatorRef allocator, CFTimeInterval timeout,
                                               CFOptionFlags flags, SInt32* error,
                                               const Ref<NSDictionary>& dictionary);
// 0 once the alert has been answered; the answer is in *responseFlags.
SInt32 CFUserNotificationReceiveResponse(CFUserNotificationRef userNotification,
                                         CFTimeInterval timeout, CFOptionFlags* responseFlags);
void CFRelease(CFUserNotificationRef userNotification);

// Services the host can choose.

// Answers every alert at once with one response, or (without one) never answers.
class FixedResponseNotificationService : public UserNotificationService {
 public:
  explicit FixedResponseNotificationService(bool answers, CFOptionFlags response = 0)
      : answers_(answers), response_(response) {}
  std::unique_ptr<UserNotificationAlert> createAlert(const Ref<NSDictionary>& dictionary,
                                                     CFTimeInterval timeout,
                                                     CFOptionFlags flags) override;

 private:
  bool answers_;
  CFOptionFlags response_;
};

// Can show no alert at all.
class UnavailableNotificationService : public UserNotificationService {
 public:
  std::unique_ptr<UserNotificationAlert> createAlert(const Ref<NSDictionary>&, CFTimeInterval,
                                                     CFOptionFlags) override {
    return nullptr;
  }
};

// Asks on the controlling terminal: writes the header, the message and the two button titles to
// it and reads one line, "1" for the default button and "2" for the alternate one. A terminal
// that cannot be opened shows no alert.
class TerminalNotificationService : public UserNotificationService {
 public:
  explicit TerminalNotificationService(std::string terminalPath = "/dev/tty")
      : terminalPath_(std::move(terminalPath)) {}
  std::unique_ptr<UserNotificationAlert> createAlert(const Ref<NSDictionary>& dictionary,
                                                     CFTimeInterval timeout,
                                                     CFOptionFlags flags) override;

 private:
  std::string terminalPath_;
};

// The texts of one alert as whoever drives the host sees them; a text the alert does not have is
// absent.
struct UserNotificationTexts {
  std::optional<std::string> header;
  std::optional<std::string> message;
  std::optional<std::string> defaultButton;
  std::optional<std::string> alternateButton;
  std::optional<std::string> otherButton;
};

// Whoever drives the host, asked about an alert on the streams the host serves requests on.
class HostAlertChannel {
 public:
  virtual ~HostAlertChannel() = default;
  // Hands the alert out; false when it could not be (then there is no alert).
  virtual bool post(const UserNotificationTexts& texts) = 0;
  // Waits for the answer: a response word, or nothing when none came.
  virtual std::optional<CFOptionFlags> receive() = 0;
};

// Hands each alert to whoever drives the host, through the channel, and takes its answer from it.
class HostNotificationService : public UserNotificationService {
 public:
  explicit HostNotificationService(std::shared_ptr<HostAlertChannel> channel)
      : channel_(std::move(channel)) {}
  std::unique_ptr<UserNotificationAlert> createAlert(const Ref<NSDictionary>& dictionary,
                                                     CFTimeInterval timeout,
                                                     CFOptionFlags flags) override;

 private:
  std::shared_ptr<HostAlertChannel> channel_;
};
