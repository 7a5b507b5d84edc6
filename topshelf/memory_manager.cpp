/*
 * Fetches memories from the photo feed for the top shelf and rejects one on request. A fetch sets
 * up a new feed, walks its entries and makes items of the memories whose key photo is on the
 * device; for the other photos it starts a download. A delete looks the identifier up again in the
 * same library and marks the memory as rejected in a blocking change. Failed downloads and changes
 * go to the log, not to the caller.
 */
#include "topshelf/memory_manager.h"

#include "platform/foundation_locale.h"
#include "platform/log.h"

namespace {

// The feed's maximum count and the working list's starting room.
constexpr NSUInteger kMaxMemories = 10;
// The request type for a memory's key photo.
constexpr NSInteger kKeyPhotoRequestType = 2;

bool isForceDownloadEnabled() {
  return boolForKey(NSUserDefaults::standardUserDefaults(),
                    "VantrellTopShelfForceLanterraDownload");
}

// Only writes the outcome: a photo that arrived is picked up by the next content request.
PHResourceDownloadCompletionHandler DownloadCompletion(Ref<PHAsset> keyAsset) {
  // The lambda holds its own reference to the asset, so the identifier can still be logged however
  // late the download ends.
  return
      [keyAsset = std::move(keyAsset)](bool success, bool, Ref<NSDictionary>, Ref<NSError> error) {
        if (success) {
          os_log_info(OS_LOG_DEFAULT,
                      "[VantrellTopShelfExtension] Download for top shelf asset with identifier: "
                      "%@ did complete with "
                      "success",
                      keyAsset->localIdentifier().get());
        } else {
          os_log_error(OS_LOG_DEFAULT,
                       "[VantrellTopShelfExtension] Download for top shelf asset with identifier: "
                       "%@ did not complete "
                       "with error: %@",
                       keyAsset->localIdentifier().get(), error.get());
        }
      };
}

}  // namespace

// One setting with two effects: the feed is limited to favorites, and deleteMemoryWithIdentifier
// stops before it changes the library.
bool isFavoritesDemoModeEnabled() {
  return boolForKey(NSUserDefaults::standardUserDefaults(), "VantrellTopShelfFavoritesDemoMode");
}

Ref<VantrellTopShelfMemoryManager> VantrellTopShelfMemoryManager::init() {
  return std::make_shared<VantrellTopShelfMemoryManager>(Key{},
                                                         PHPhotoLibrary::px_appPhotoLibrary());
}

bool VantrellTopShelfMemoryManager::isCloudPhotoLibraryEnabled() const {
  // Without the leading :: the name would find this member, which takes no argument, and the call
  // would not compile.
  return ::isCloudPhotoLibraryEnabled(photoLibrary_);
}

Ref<PXMemoriesFeedWidgetDataSourceManager> VantrellTopShelfMemoryManager::_createDataSourceManager()
    const {
  Ref<PXMemoriesFeedWidgetDataSourceManager> feed =
      PXMemoriesFeedWidgetDataSourceManager::initWithPhotoLibrary(photoLibrary_);
  if (!feed) return nullptr;
  // Limit and filter are set before generation starts, so the feed has them from its first memory
  // on.
  feed->setMaxCount(kMaxMemories);
  feed->setOnlyFavorites(isFavoritesDemoModeEnabled());
  feed->startGeneratingMemories();
  feed->generateAdditionalEntriesIfPossible();
  return feed;
}

Ref<NSArray> VantrellTopShelfMemoryManager::fetchMemoryItems() const {
  Ref<NSMutableArray> items = NSMutableArray::arrayWithCapacity(kMaxMemories);
  Ref<PXMemoriesFeedWidgetDataSourceManager> feed = _createDataSourceManager();
  Ref<PXMemoriesFeedDataSource> dataSource = feed ? feed->dataSource() : nullptr;
  if (!dataSource) return items->copy();

  // The loop neither counts nor removes duplicates; the limit of 10 rests on the feed's maximum
  // count.
  for (const Ref<PXMemoriesFeedEntry>& entry : dataSource->entries()) {
    if (!entry) continue;
    for (const Ref<PXMemoriesFeedMemory>& memory : entry->memories()) {
      if (!memory) continue;
      Ref<PHAsset> keyAsset = memory->primaryAsset();
      if (!keyAsset) continue;

      Ref<PHResourceDownloadRequest> request =
          PHResourceDownloadRequest::initWithAsset(keyAsset, kKeyPhotoRequestType);
      Ref<PHResourceDownloadRequestOptions> options = PHResourceDownloadRequestOptions::init();
      options->setTreatLivePhotoAsStill(true);
      id resourceInfo = nullptr;
      // A check that says "no download" but gives no resource information is not believed.
      bool needsDownload =
          request->isDownloadingRequiredForOptions(options, &resourceInfo) || !resourceInfo;

      // A photo on the device gives an item and no download. A photo still to be fetched gives
      // only a download, or an item as well when the force setting is on, so the memory can then
      // appear before its photo has arrived.
      if (!needsDownload || isForceDownloadEnabled()) {
        // A memory without a collection still becomes an item; its identifier is null and its
        // launch URLs carry "(null)" instead.
        Ref<PHAssetCollection> collection = memory->assetCollection();
        items->addObject(VantrellTopShelfMemoryItem::initWithTitle(
            localizedUppercaseString(memory->localizedTitle()),
            localizedCapitalizedString(memory->localizedDateText()),
            collection ? collection->localIdentifier() : nullptr, keyAsset->localIdentifier()));
      }
      if (needsDownload) {
        os_log_info(OS_LOG_DEFAULT,
                    "[VantrellTopShelfExtension] Downloading is required for top shelf asset with "
                    "identifier: %@",
                    keyAsset->localIdentifier().get());
        // These are the options of the check above, so check and download ask about the same form
        // of the photo.
        request->downloadRequiredResourcesWithOptions(options, DownloadCompletion(keyAsset));
      }
    }
  }
  return items->copy();
}

void VantrellTopShelfMemoryManager::deleteMemoryWithIdentifier(
    const Ref<NSString>& identifier) const {
  if (!identifier) return;
  Ref<NSArray> identifiers = NSArray::arrayWithObjects({identifier});
  Ref<PHFetchOptions> options = librarySpecificFetchOptions(photoLibrary_);
  auto memory = As<PHAssetCollection>(firstObject(
      PHAssetCollection::fetchAssetCollectionsWithLocalIdentifiers(identifiers, options)));
  // An identifier that finds nothing, such as that of a memory gone since the item was made, ends
  // here without a log line.
  if (!memory) return;

  // This returns like a real delete, so the provider still takes the item off the shelf while the
  // memory stays unchanged.
  if (isFavoritesDemoModeEnabled()) {
    os_log_info(OS_LOG_DEFAULT,
                "[VantrellTopShelfExtension] Requested to delete memory with identifier: %@. Demo "
                "mode prevents the "
                "actual rejection to fall through.",
                identifier.get());
    return;
  }
  os_log(OS_LOG_DEFAULT,
         "[VantrellTopShelfExtension] Did trigger delete of memory with identifier: %@",
         identifier.get());

  Ref<NSError> error;
  // Waits for the change to finish, so error is filled and the outcome can be logged right after.
  bool success = photoLibrary_->performChangesAndWait(
      [memory] {
        // Photos accepts change requests only inside a change block. The memory is marked as
        // rejected; nothing here removes its photos.
        Ref<PHMemoryChangeRequest> change = PHMemoryChangeRequest::changeRequestForMemory(memory);
        if (change) change->setRejected(true);
      },
      &error);
  if (success) {
    os_log_info(
        OS_LOG_DEFAULT,
        "[VantrellTopShelfExtension] Did delete memory with identifier: %@ success: %d error: %@",
        identifier.get(), 1, error.get());
  } else {
    os_log_error(
        OS_LOG_DEFAULT,
        "[VantrellTopShelfExtension] Did delete memory with identifier: %@ success: %d error: %@",
        identifier.get(), 0, error.get());
  }
}
