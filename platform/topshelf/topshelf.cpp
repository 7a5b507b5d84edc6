#include "platform/topshelf.h"

#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Built on first use, so registering from a static initializer works whatever the initialization
// order. std::less<> lets find take a string_view without building a std::string.
std::map<std::string, TVTopShelfContentProviderInit, std::less<>>& Registry() {
  static std::map<std::string, TVTopShelfContentProviderInit, std::less<>> classes;
  return classes;
}

}  // namespace

Ref<TVTopShelfAction> TVTopShelfAction::initWithURL(const Ref<NSURL>& url) {
  return std::make_shared<TVTopShelfAction>(url);
}

Ref<TVTopShelfCustomAction> TVTopShelfCustomAction::initWithURL(const Ref<NSURL>& url) {
  return std::make_shared<TVTopShelfCustomAction>(url);
}

Ref<TVTopShelfCarouselItem> TVTopShelfCarouselItem::initWithIdentifier(
    const Ref<NSString>& identifier) {
  return std::make_shared<TVTopShelfCarouselItem>(copy(identifier));
}

const char* TVTopShelfCarouselContentStyleName(TVTopShelfCarouselContentStyle style) {
  switch (style) {
    case TVTopShelfCarouselContentStyleActions: return "actions";
    case TVTopShelfCarouselContentStyleActionsPhotos: return "actionsPhotos";
  }
  return "actions";
}

Ref<TVTopShelfCarouselContent> TVTopShelfCarouselContent::initWithStyle(
    TVTopShelfCarouselContentStyle style, const Ref<NSArray>& items) {
  return std::make_shared<TVTopShelfCarouselContent>(
      style, items ? items->copy() : std::make_shared<NSArray>());
}

void TVTopShelfContentProvider::loadTopShelfContentWithCompletionHandler(
    const ContentCompletionHandler& completionHandler) {
  if (completionHandler) completionHandler(nullptr);
}

bool TVTopShelfRegisterContentProviderClass(const char* name, TVTopShelfContentProviderInit init) {
  if (name == nullptr || init == nullptr) return false;
  std::lock_guard<std::mutex> lock(RegistryMutex());
  // The first registration of a name wins: a duplicate leaves the entry alone and returns false.
  return Registry().emplace(name, init).second;
}

Ref<TVTopShelfContentProvider> TVTopShelfCreateContentProvider(std::string_view name) {
  TVTopShelfContentProviderInit init = nullptr;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    auto found = Registry().find(name);
    if (found != Registry().end()) init = found->second;
  }
  // Runs after the lock is released, so an init that itself registers or creates a provider does
  // not deadlock.
  return init ? init() : nullptr;
}
