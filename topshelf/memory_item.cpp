#include "topshelf/memory_item.h"

Ref<VantrellTopShelfMemoryItem> VantrellTopShelfMemoryItem::initWithTitle(
    const Ref<NSString>& title, const Ref<NSString>& subtitle,
    const Ref<NSString>& memoryIdentifier, const Ref<NSString>& keyAssetIdentifier) {
  return std::make_shared<VantrellTopShelfMemoryItem>(
      Key{}, copy(title), copy(subtitle), copy(keyAssetIdentifier), copy(memoryIdentifier));
}

VantrellTopShelfMemoryItem::VantrellTopShelfMemoryItem(Key, Ref<NSString> title,
                                                       Ref<NSString> subtitle,
                                                       Ref<NSString> keyAssetIdentifier,
                                                       Ref<NSString> memoryIdentifier)
    : title_(std::move(title)),
      subtitle_(std::move(subtitle)),
      keyAssetIdentifier_(std::move(keyAssetIdentifier)),
      memoryIdentifier_(std::move(memoryIdentifier)) {}

Ref<NSURL> VantrellTopShelfMemoryItem::playActionURL() const {
  return _vantrellLaunchURL(true);
}

Ref<NSURL> VantrellTopShelfMemoryItem::displayActionURL() const {
  return _vantrellLaunchURL(false);
}

// The photo application reads these URLs, so the text must stay exactly as composed: the
// identifier goes in unescaped, and text that is no URL gives no URL.
Ref<NSURL> VantrellTopShelfMemoryItem::_vantrellLaunchURL(bool play) const {
  // The format "%@://%@__%@__%@" with its scheme, word and flag, put together directly: the
  // identifier's %@ is its description, "(null)" for none.
  static constexpr std::string_view kSchemeAndWord = "com.obrix.Vantrell://top-shelf__";
  const std::string_view flag = play ? "__1" : "__0";
  if (memoryIdentifier_) {
    return NSURL::URLWithString(
        NSString::stringByJoining(kSchemeAndWord, *memoryIdentifier_, flag));
  }
  static const Ref<NSString> kNull = NSString::string("(null)");
  return NSURL::URLWithString(NSString::stringByJoining(kSchemeAndWord, *kNull, flag));
}
