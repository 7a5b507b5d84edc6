/*
 * Builds immutable memory records and composes launch URLs from them. The factory copies its four
 * texts, so a later edit to a mutable string passed in does not reach the record. Both URL getters
 * go through one helper, which composes the text anew at each call from the memory identifier and
 * a flag.
 */
#include "topshelf/memory_item.h"

Ref<VantrellTopShelfMemoryItem> VantrellTopShelfMemoryItem::initWithTitle(const Ref<NSString>& title,
                                                                          const Ref<NSString>& subtitle,
                                                                          const Ref<NSString>& memoryIdentifier,
                                                                          const Ref<NSString>& keyAssetIdentifier) {
  // The constructor takes the key asset identifier before the memory identifier, the reverse of
  // this factory. Both have the same type, so a swap would compile and put the wrong identifier
  // into the launch URLs.
  return std::make_shared<VantrellTopShelfMemoryItem>(Key{}, copy(title), copy(subtitle), copy(keyAssetIdentifier),
                                                      copy(memoryIdentifier));
}

VantrellTopShelfMemoryItem::VantrellTopShelfMemoryItem(Key, Ref<NSString> title, Ref<NSString> subtitle,
                                                       Ref<NSString> keyAssetIdentifier, Ref<NSString> memoryIdentifier)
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
  // Constant texts, made once.
  static const Ref<NSString> scheme = NSString::string("com.obrix.Vantrell");
  static const Ref<NSString> word = NSString::string("top-shelf");
  static const Ref<NSString> playFlag = NSString::string("1");
  static const Ref<NSString> displayFlag = NSString::string("0");
  // With memory identifier "AB" and play true, the part after "://" is "top-shelf__AB__1".
  Ref<NSString> text = NSString::stringWithFormat("%@://%@__%@__%@", scheme.get(), word.get(), memoryIdentifier_.get(),
                                                  (play ? playFlag : displayFlag).get());
  return NSURL::URLWithString(*text);
}
