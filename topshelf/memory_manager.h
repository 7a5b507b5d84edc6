// The extension's one door to the photo library: whether the cloud photo library is on, the
// memories of the feed whose key photos are on the device (starting downloads for the others),
// and the deletion of a memory.
#pragma once

#include "platform/foundation.h"
#include "platform/memories_feed.h"
#include "platform/photos.h"
#include "topshelf/memory_item.h"

class VantrellTopShelfMemoryManager : public NSObject {
  struct Key {};

 public:
  // Takes the photo application's library once; it stays for the manager's life.
  static Ref<VantrellTopShelfMemoryManager> init();

  const Ref<PHPhotoLibrary>& photoLibrary() const { return photoLibrary_; }
  bool isCloudPhotoLibraryEnabled() const;
  // Memory items in feed order; possibly empty, never null.
  Ref<NSArray> fetchMemoryItems() const;
  // Marks the memory rejected in the library, or only logs the request in demo mode. The outcome
  // goes to the log alone.
  void deleteMemoryWithIdentifier(const Ref<NSString>& identifier) const;

  std::string className() const override { return "VantrellTopShelfMemoryManager"; }

  VantrellTopShelfMemoryManager(Key, Ref<PHPhotoLibrary> photoLibrary)
      : photoLibrary_(std::move(photoLibrary)) {}

 private:
  Ref<PXMemoriesFeedWidgetDataSourceManager> _createDataSourceManager() const;

  const Ref<PHPhotoLibrary> photoLibrary_;
};

// The "VantrellTopShelfFavoritesDemoMode" setting, read afresh.
bool isFavoritesDemoModeEnabled();
