// One request line in, one answer out: whatever the line holds, the handler answers without a
// fault, and its answer is one line of valid JSON (an object with "content", "result" or
// "error"). The provider echoes what the requests carry back into the next content answer, so
// that outside text reaches the answer writer too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "lib/json_input.h"
#include "platform/extension/request_handler.h"
#include "platform/topshelf.h"

namespace {

class EchoProvider : public TVTopShelfContentProvider,
                     public TVTopShelfCustomActionPerformingDelegate {
 public:
  void loadTopShelfContentWithCompletionHandler(const ContentCompletionHandler& handler) override {
    auto item = TVTopShelfCarouselItem::initWithIdentifier(item_);
    item->setTitle(item_);
    item->_setUserInfo(userInfo_);
    item->setPlayAction(TVTopShelfAction::initWithURL(url_));
    item->setDisplayAction(TVTopShelfCustomAction::initWithURL(url_));
    handler(TVTopShelfCarouselContent::initWithStyle(TVTopShelfCarouselContentStyleActionsPhotos,
                                                     NSArray::arrayWithObjects({item})));
  }
  void performCustomActionWithURL(const Ref<NSURL>& url, const Ref<NSDictionary>& actionUserInfo,
                                  const Ref<NSString>& item, const Ref<NSDictionary>& itemUserInfo,
                                  const ActionCompletionHandler& handler) override {
    url_ = url;
    item_ = item;
    userInfo_ = itemUserInfo ? itemUserInfo : actionUserInfo;
    auto result = TVTopShelfActionResult::init();
    result->setSuccess(url != nullptr);
    if (item) {
      auto change = TVTopShelfContentUpdate::init();
      change->setItemIdentifiersToRemove(NSSet::setWithObject(item));
      result->setContentChange(change);
    }
    handler(result);
  }

 private:
  Ref<NSURL> url_;
  Ref<NSString> item_;
  Ref<NSDictionary> userInfo_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Ref<EchoProvider> provider = std::make_shared<EchoProvider>();
  static ExtensionRequestHandler handler(provider);
  std::string_view line(reinterpret_cast<const char*>(data), size);
  // A line taken as the plain content request is that request to the JSON reader too.
  if (IsPlainContentRequest(line)) {
    nlohmann::json request;
    std::string error;
    if (!ParseJson(line, &request, &error) || !request.is_object() ||
        request.value("request", "") != "loadTopShelfContent")
      std::abort();
  }
  std::optional<std::string> answer = handler.answer(line);
  if (!answer) {
    // Only a blank line goes unanswered.
    if (line.find_first_not_of(" \t\r\n") != std::string_view::npos) std::abort();
    return 0;
  }
  if (answer->find('\n') != std::string::npos) std::abort();
  nlohmann::json parsed = nlohmann::json::parse(*answer, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || parsed.size() != 1) std::abort();
  if (!parsed.contains("content") && !parsed.contains("result") && !parsed.contains("error"))
    std::abort();
  // An answer read back as a request line is answered too, without a fault.
  (void)handler.answer(*answer);
  return 0;
}
