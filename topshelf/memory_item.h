// One photo memory on its way from the memory manager to a carousel item: four texts, copied
// when the record is made, and the two launch URLs into the photo application.
#pragma once

#include "platform/foundation.h"

class VantrellTopShelfMemoryItem : public NSObject {
  struct Key {};

 public:
  static Ref<VantrellTopShelfMemoryItem> initWithTitle(const Ref<NSString>& title,
                                                       const Ref<NSString>& subtitle,
                                                       const Ref<NSString>& memoryIdentifier,
                                                       const Ref<NSString>& keyAssetIdentifier);

  const Ref<NSString>& title() const { return title_; }
  const Ref<NSString>& subtitle() const { return subtitle_; }
  const Ref<NSString>& keyAssetIdentifier() const { return keyAssetIdentifier_; }
  const Ref<NSString>& memoryIdentifier() const { return memoryIdentifier_; }

  // The launch URL ending in "1"; null when it does not parse.
  Ref<NSURL> playActionURL() const;
  // The launch URL ending in "0"; null when it does not parse.
  Ref<NSURL> displayActionURL() const;

  std::string className() const override { return "VantrellTopShelfMemoryItem"; }

  VantrellTopShelfMemoryItem(Key, Ref<NSString> title, Ref<NSString> subtitle,
                             Ref<NSString> keyAssetIdentifier, Ref<NSString> memoryIdentifier);

 private:
  Ref<NSURL> _vantrellLaunchURL(bool play) const;

  const Ref<NSString> title_;
  const Ref<NSString> subtitle_;
  const Ref<NSString> keyAssetIdentifier_;
  const Ref<NSString> memoryIdentifier_;
};
