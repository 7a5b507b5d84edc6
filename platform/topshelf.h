// The top-shelf framework: the content a provider hands the home screen (a carousel of items
// with their actions), the result of a custom action, and the provider classes the extension
// host creates by name.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/foundation.h"

// An action that opens its URL when chosen.
class TVTopShelfAction : public NSObject {
 public:
  static Ref<TVTopShelfAction> initWithURL(const Ref<NSURL>& url);

  const Ref<NSURL>& URL() const { return url_; }
  const Ref<NSString>& title() const { return title_; }
  void _setTitle(const Ref<NSString>& title) { title_ = copy(title); }
  std::string className() const override { return "TVTopShelfAction"; }

  explicit TVTopShelfAction(Ref<NSURL> url) : url_(std::move(url)) {}

 private:
  Ref<NSURL> url_;
  Ref<NSString> title_;
};

// An action whose choice comes back to the provider as a custom-action request with its URL.
class TVTopShelfCustomAction : public TVTopShelfAction {
 public:
  static Ref<TVTopShelfCustomAction> initWithURL(const Ref<NSURL>& url);
  std::string className() const override { return "TVTopShelfCustomAction"; }

  explicit TVTopShelfCustomAction(Ref<NSURL> url) : TVTopShelfAction(std::move(url)) {}
};

class TVTopShelfCarouselItem : public NSObject {
 public:
  static Ref<TVTopShelfCarouselItem> initWithIdentifier(const Ref<NSString>& identifier);

  const Ref<NSString>& identifier() const { return identifier_; }
  const Ref<NSString>& title() const { return title_; }
  void setTitle(const Ref<NSString>& title) { title_ = copy(title); }
  const Ref<NSString>& contextTitle() const { return contextTitle_; }
  void setContextTitle(const Ref<NSString>& contextTitle) { contextTitle_ = copy(contextTitle); }
  const Ref<NSDictionary>& userInfo() const { return userInfo_; }
  void _setUserInfo(const Ref<NSDictionary>& userInfo) {
    userInfo_ = userInfo ? userInfo->copy() : nullptr;
  }
  const Ref<TVTopShelfAction>& playAction() const { return playAction_; }
  void setPlayAction(Ref<TVTopShelfAction> action) { playAction_ = std::move(action); }
  const Ref<TVTopShelfAction>& displayAction() const { return displayAction_; }
  void setDisplayAction(Ref<TVTopShelfAction> action) { displayAction_ = std::move(action); }
  const Ref<NSString>& photosAssetIdentifier() const { return photosAssetIdentifier_; }
  void _setPhotosAssetIdentifier(const Ref<NSString>& identifier) {
    photosAssetIdentifier_ = copy(identifier);
  }

  std::string className() const override { return "TVTopShelfCarouselItem"; }

  explicit TVTopShelfCarouselItem(Ref<NSString> identifier) : identifier_(std::move(identifier)) {}

 private:
  Ref<NSString> identifier_;
  Ref<NSString> title_;
  Ref<NSString> contextTitle_;
  Ref<NSDictionary> userInfo_;
  Ref<TVTopShelfAction> playAction_;
  Ref<TVTopShelfAction> displayAction_;
  Ref<NSString> photosAssetIdentifier_;
};

// What a content request answers with.
class TVTopShelfContent : public NSObject {
 public:
  std::string className() const override { return "TVTopShelfContent"; }
};

enum TVTopShelfCarouselContentStyle : NSInteger {
  TVTopShelfCarouselContentStyleActions = 0,
  TVTopShelfCarouselContentStyleActionsPhotos = 1,
};

// "actions" or "actionsPhotos": the style's name in the host's answers.
const char* TVTopShelfCarouselContentStyleName(TVTopShelfCarouselContentStyle style);

class TVTopShelfCarouselContent : public TVTopShelfContent {
 public:
  // Items are carousel items, in the order they are shown.
  static Ref<TVTopShelfCarouselContent> initWithStyle(TVTopShelfCarouselContentStyle style,
                                                      const Ref<NSArray>& items);

  TVTopShelfCarouselContentStyle style() const { return style_; }
  const Ref<NSArray>& items() const { return items_; }
  std::string className() const override { return "TVTopShelfCarouselContent"; }

  TVTopShelfCarouselContent(TVTopShelfCarouselContentStyle style, Ref<NSArray> items)
      : style_(style), items_(std::move(items)) {}

 private:
  TVTopShelfCarouselContentStyle style_;
  Ref<NSArray> items_;
};

// A change the host applies to the top shelf it shows.
class TVTopShelfContentUpdate : public NSObject {
 public:
  static Ref<TVTopShelfContentUpdate> init() { return std::make_shared<TVTopShelfContentUpdate>(); }
  const Ref<NSSet>& itemIdentifiersToRemove() const { return itemIdentifiersToRemove_; }
  void setItemIdentifiersToRemove(Ref<NSSet> identifiers) {
    itemIdentifiersToRemove_ = std::move(identifiers);
  }
  std::string className() const override { return "TVTopShelfContentUpdate"; }

 private:
  Ref<NSSet> itemIdentifiersToRemove_;
};

class TVTopShelfActionResult : public NSObject {
 public:
  // No content change and the success flag false.
  static Ref<TVTopShelfActionResult> init() { return std::make_shared<TVTopShelfActionResult>(); }
  bool success() const { return success_; }
  void setSuccess(bool success) { success_ = success; }
  const Ref<TVTopShelfContentUpdate>& contentChange() const { return contentChange_; }
  void setContentChange(Ref<TVTopShelfContentUpdate> change) { contentChange_ = std::move(change); }
  std::string className() const override { return "TVTopShelfActionResult"; }

 private:
  bool success_ = false;
  Ref<TVTopShelfContentUpdate> contentChange_;
};

// The principal class of a top-shelf extension. The host calls it on its own thread.
class TVTopShelfContentProvider : public NSObject {
 public:
  using ContentCompletionHandler = std::function<void(Ref<TVTopShelfContent>)>;

  // Calls the handler with the content, or null for none.
  virtual void loadTopShelfContentWithCompletionHandler(
      const ContentCompletionHandler& completionHandler);
  std::string className() const override { return "TVTopShelfContentProvider"; }
};

// Adopted by a provider that answers its items' custom actions.
class TVTopShelfCustomActionPerformingDelegate {
 public:
  using ActionCompletionHandler = std::function<void(Ref<TVTopShelfActionResult>)>;

  virtual ~TVTopShelfCustomActionPerformingDelegate() = default;
  virtual void performCustomActionWithURL(const Ref<NSURL>& url,
                                          const Ref<NSDictionary>& actionUserInfo,
                                          const Ref<NSString>& forItemWithIdentifier,
                                          const Ref<NSDictionary>& itemUserInfo,
                                          const ActionCompletionHandler& completionHandler) = 0;
};

// Provider classes by name, so that the host can create the class its extension names.
using TVTopShelfContentProviderInit = Ref<TVTopShelfContentProvider> (*)();
bool TVTopShelfRegisterContentProviderClass(const char* name, TVTopShelfContentProviderInit init);
// A new instance made with the class's init; null for a class nobody registered.
Ref<TVTopShelfContentProvider> TVTopShelfCreateContentProvider(std::string_view name);
