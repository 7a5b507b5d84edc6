// The alert on the controlling terminal, for a person running the extension host by hand.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/file_descriptors.h"
#include "platform/user_notification.h"

namespace {

// A line longer than this is no answer of a person's.
constexpr std::size_t kMaxAnswerLength = 4096;

// A missing text becomes an empty string, so the prompt keeps its layout with a blank in that
// place.
std::string Text(const Ref<NSDictionary>& dictionary, const char* key) {
  auto text = As<NSString>(objectForKey(dictionary, key));
  return text ? text->UTF8String() : std::string();
}

// Owns the terminal descriptor from construction on and closes it when destroyed; copying is
// deleted because two owners would close it twice.
class TerminalAlert : public UserNotificationAlert {
 public:
  explicit TerminalAlert(int fd) : fd_(fd) {}
  ~TerminalAlert() override { ::close(fd_); }
  TerminalAlert(const TerminalAlert&) = delete;
  TerminalAlert& operator=(const TerminalAlert&) = delete;

  void receiveResponse(CFTimeInterval, CFOptionFlags* responseFlags) override {
    std::string line;
    bool complete = false;
    char c = 0;
    while (true) {
      // Reads byte by byte so that nothing typed after the newline is taken from the terminal.
      ssize_t n = ::read(fd_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (c == '\n') {
        complete = true;
        break;
      }
      // Bytes past the limit are dropped but still read up to the newline, so the rest of a long
      // line is not left behind as the next answer.
      if (line.size() < kMaxAnswerLength) line += c;
    }
    // A line ending in CR LF counts too: "1\r" becomes "1".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // End of input, or anything but the two answers, leaves the word as it was.
    if (!complete || responseFlags == nullptr) return;
    if (line == "1") *responseFlags = kCFUserNotificationDefaultResponse;
    if (line == "2") *responseFlags = kCFUserNotificationAlternateResponse;
  }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<UserNotificationAlert> TerminalNotificationService::createAlert(
    const Ref<NSDictionary>& dictionary, CFTimeInterval, CFOptionFlags) {
  int fd = ::open(terminalPath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  std::string prompt = "\n" + Text(dictionary, kCFUserNotificationAlertHeaderKey) + "\n" +
                       Text(dictionary, kCFUserNotificationAlertMessageKey) + "\n" + "  1) " +
                       Text(dictionary, kCFUserNotificationDefaultButtonTitleKey) + "\n" + "  2) " +
                       Text(dictionary, kCFUserNotificationAlternateButtonTitleKey) + "\n" + "> ";
  if (!WriteAll(fd, prompt)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<TerminalAlert>(fd);
}
