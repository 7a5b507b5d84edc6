// The memories feed: the photo library's memories grouped into entries, in the order the photo
// application shows them. A feed manager is configured, started, and then read without waiting.
#pragma once

#include <functional>
#include <vector>

#include "platform/foundation.h"
#include "platform/photos.h"

// One memory of a feed entry.
class PXMemoriesFeedMemory : public NSObject {
 public:
  PXMemoriesFeedMemory(Ref<PHAssetCollection> assetCollection, Ref<PHAsset> primaryAsset,
                       Ref<NSString> localizedTitle, Ref<NSString> localizedDateText)
      : assetCollection_(std::move(assetCollection)),
        primaryAsset_(std::move(primaryAsset)),
        localizedTitle_(std::move(localizedTitle)),
        localizedDateText_(std::move(localizedDateText)) {}

  const Ref<PHAssetCollection>& assetCollection() const { return assetCollection_; }
  // The key photo, or null.
  const Ref<PHAsset>& primaryAsset() const { return primaryAsset_; }
  const Ref<NSString>& localizedTitle() const { return localizedTitle_; }
  const Ref<NSString>& localizedDateText() const { return localizedDateText_; }
  std::string className() const override { return "PXMemoriesFeedMemory"; }

 private:
  Ref<PHAssetCollection> assetCollection_;
  Ref<PHAsset> primaryAsset_;
  Ref<NSString> localizedTitle_;
  Ref<NSString> localizedDateText_;
};

class PXMemoriesFeedEntry : public NSObject {
 public:
  explicit PXMemoriesFeedEntry(std::vector<Ref<PXMemoriesFeedMemory>> memories)
      : memories_(std::move(memories)) {}
  // In the entry's order.
  const std::vector<Ref<PXMemoriesFeedMemory>>& memories() const { return memories_; }
  std::string className() const override { return "PXMemoriesFeedEntry"; }

 private:
  std::vector<Ref<PXMemoriesFeedMemory>> memories_;
};

// What the feed holds at one moment.
class PXMemoriesFeedDataSource : public NSObject {
 public:
  PXMemoriesFeedDataSource() = default;
  explicit PXMemoriesFeedDataSource(std::vector<Ref<PXMemoriesFeedEntry>> entries)
      : entries_(std::move(entries)) {}
  // In the feed's order.
  const std::vector<Ref<PXMemoriesFeedEntry>>& entries() const { return entries_; }
  std::string className() const override { return "PXMemoriesFeedDataSource"; }

 private:
  std::vector<Ref<PXMemoriesFeedEntry>> entries_;
};

class PXMemoriesFeedWidgetDataSourceManager : public NSObject {
 public:
  using Factory =
      std::function<Ref<PXMemoriesFeedWidgetDataSourceManager>(const Ref<PHPhotoLibrary>&)>;

  // A new feed manager bound to the library: the library's own feed, or what the factory that
  // a test handed in makes.
  static Ref<PXMemoriesFeedWidgetDataSourceManager> initWithPhotoLibrary(
      const Ref<PHPhotoLibrary>& photoLibrary);
  // An empty factory brings back the library's own feed.
  static void setFactory(Factory factory);

  // Configuration, before the feed starts.
  virtual void setMaxCount(NSUInteger maxCount) = 0;
  virtual void setOnlyFavorites(bool onlyFavorites) = 0;
  virtual void startGeneratingMemories() = 0;
  virtual void generateAdditionalEntriesIfPossible() = 0;
  // The entries the feed holds now; never null.
  virtual Ref<PXMemoriesFeedDataSource> dataSource() const = 0;

  std::string className() const override { return "PXMemoriesFeedWidgetDataSourceManager"; }
};

// The feed the library itself keeps: entries in ascending order, memories of an entry in
// ascending position, rejected memories left out (and, with only-favorites, those that are no
// favorites); the maximum count bounds the memories of all entries together, repeats included.
class PXLibraryMemoriesFeed : public PXMemoriesFeedWidgetDataSourceManager {
 public:
  explicit PXLibraryMemoriesFeed(Ref<PHPhotoLibrary> photoLibrary)
      : photoLibrary_(std::move(photoLibrary)) {}

  void setMaxCount(NSUInteger maxCount) override { maxCount_ = maxCount; }
  void setOnlyFavorites(bool onlyFavorites) override { onlyFavorites_ = onlyFavorites; }
  void startGeneratingMemories() override;
  void generateAdditionalEntriesIfPossible() override;
  Ref<PXMemoriesFeedDataSource> dataSource() const override { return dataSource_; }

 private:
  void generate();

  Ref<PHPhotoLibrary> photoLibrary_;
  NSUInteger maxCount_ = 0;
  bool onlyFavorites_ = false;
  Ref<PXMemoriesFeedDataSource> dataSource_ = std::make_shared<PXMemoriesFeedDataSource>();
};
