// The system photo library: assets, asset collections (memories), fetches scoped to one library,
// memory change requests and resource downloads. A library is an object of a backend (SQLite for
// the extension host, doubles in tests); the classes in front of it only carry what callers pass
// and hand it to the library that owns the objects.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation.h"

class PHPhotoLibrary;
class PHResourceDownloadRequest;
class PHResourceDownloadRequestOptions;

// A photo. It knows the library it came from (without keeping it alive), so that a download
// request made for it reaches that library's download service.
class PHAsset : public NSObject {
 public:
  PHAsset(Ref<NSString> localIdentifier, const Ref<PHPhotoLibrary>& photoLibrary);

  const Ref<NSString>& localIdentifier() const { return localIdentifier_; }
  Ref<PHPhotoLibrary> photoLibrary() const { return photoLibrary_.lock(); }

  std::string description() const override;
  std::string className() const override { return "PHAsset"; }

 private:
  Ref<NSString> localIdentifier_;
  std::weak_ptr<PHPhotoLibrary> photoLibrary_;
};

// Options that scope a fetch to one library.
class PHFetchOptions : public NSObject {
 public:
  explicit PHFetchOptions(const Ref<PHPhotoLibrary>& photoLibrary) : photoLibrary_(photoLibrary) {}
  Ref<PHPhotoLibrary> photoLibrary() const { return photoLibrary_.lock(); }
  std::string className() const override { return "PHFetchOptions"; }

 private:
  std::weak_ptr<PHPhotoLibrary> photoLibrary_;
};

// The ordered objects a fetch found.
class PHFetchResult : public NSObject {
 public:
  explicit PHFetchResult(std::vector<id> objects) : objects_(std::move(objects)) {}
  NSUInteger count() const { return objects_.size(); }
  id objectAtIndex(NSUInteger index) const {
    return index < objects_.size() ? objects_[index] : nullptr;
  }
  id firstObject() const { return objects_.empty() ? nullptr : objects_.front(); }
  std::string className() const override { return "PHFetchResult"; }

 private:
  std::vector<id> objects_;
};

id firstObject(const Ref<PHFetchResult>& result);

// A collection of assets; a memory is one, named by its local identifier.
class PHAssetCollection : public NSObject {
 public:
  explicit PHAssetCollection(Ref<NSString> localIdentifier)
      : localIdentifier_(std::move(localIdentifier)) {}

  // The collections of the options' library whose local identifier is in the array (strings),
  // in the array's order; an empty result without options or a library.
  static Ref<PHFetchResult> fetchAssetCollectionsWithLocalIdentifiers(
      const Ref<NSArray>& identifiers, const Ref<PHFetchOptions>& options);

  const Ref<NSString>& localIdentifier() const { return localIdentifier_; }
  std::string description() const override;
  std::string className() const override { return "PHAssetCollection"; }

 private:
  Ref<NSString> localIdentifier_;
};

// A change to one memory, valid only inside the change operation of performChangesAndWait.
class PHMemoryChangeRequest : public NSObject {
 public:
  // Null outside a change operation or for a null memory.
  static Ref<PHMemoryChangeRequest> changeRequestForMemory(const Ref<PHAssetCollection>& memory);

  void setRejected(bool rejected);
  const Ref<PHAssetCollection>& memory() const { return memory_; }
  bool hasRejectedChange() const { return hasRejectedChange_; }
  bool rejected() const { return rejected_; }
  std::string className() const override { return "PHMemoryChangeRequest"; }

  explicit PHMemoryChangeRequest(Ref<PHAssetCollection> memory) : memory_(std::move(memory)) {}

 private:
  Ref<PHAssetCollection> memory_;
  bool hasRejectedChange_ = false;
  bool rejected_ = false;
};

// One memory of the feed, as the library hands it to the memories feed: the entry it belongs
// to, the memory's collection and texts, and its key photo (null when it has none).
struct PHFeedMemory {
  NSInteger entry = 0;
  Ref<PHAssetCollection> collection;
  Ref<NSString> localizedTitle;
  Ref<NSString> localizedDateText;
  Ref<PHAsset> keyAsset;
};

// Success flag, a second flag, a dictionary and an error.
using PHResourceDownloadCompletionHandler =
    std::function<void(bool success, bool cancelled, Ref<NSDictionary> info, Ref<NSError> error)>;

class PHPhotoLibrary : public NSObject {
 public:
  using Provider = std::function<Ref<PHPhotoLibrary>()>;

  // The photo application's library, from the provider that the host sets up; null without one.
  static Ref<PHPhotoLibrary> px_appPhotoLibrary();
  static void setAppPhotoLibraryProvider(Provider provider);

  virtual bool isCloudPhotoLibraryEnabled() = 0;
  Ref<PHFetchOptions> librarySpecificFetchOptions();
  // Runs the change operation, then has the library apply or refuse the requests it made, and
  // returns only after that. On failure *error holds the library's error.
  bool performChangesAndWait(const std::function<void()>& changes, Ref<NSError>* error);

  // What the classes above and the memories feed ask of the library's backend.
  virtual std::vector<Ref<PHAssetCollection>> fetchAssetCollections(
      const std::vector<Ref<NSString>>& identifiers) = 0;
  virtual bool applyChanges(const std::vector<Ref<PHMemoryChangeRequest>>& requests,
                            Ref<NSError>* error) = 0;
  // The memories of the feed in its order (entries, then positions), at most maxCount of them.
  virtual std::vector<PHFeedMemory> memoriesForFeed(NSUInteger maxCount, bool onlyFavorites) = 0;
  virtual bool isDownloadingRequired(const PHResourceDownloadRequest& request,
                                     const PHResourceDownloadRequestOptions& options,
                                     id* resourceInfo) = 0;
  // Returns at once. The library keeps the request alive until it has called the handler, once.
  virtual void downloadRequiredResources(Ref<PHResourceDownloadRequest> request,
                                         Ref<PHResourceDownloadRequestOptions> options,
                                         PHResourceDownloadCompletionHandler handler) = 0;

  std::string className() const override { return "PHPhotoLibrary"; }

 protected:
  Ref<PHPhotoLibrary> self();
};

bool isCloudPhotoLibraryEnabled(const Ref<PHPhotoLibrary>& library);
Ref<PHFetchOptions> librarySpecificFetchOptions(const Ref<PHPhotoLibrary>& library);

class PHResourceDownloadRequestOptions : public NSObject {
 public:
  static Ref<PHResourceDownloadRequestOptions> init() {
    return std::make_shared<PHResourceDownloadRequestOptions>();
  }
  void setTreatLivePhotoAsStill(bool treatLivePhotoAsStill) {
    treatLivePhotoAsStill_ = treatLivePhotoAsStill;
  }
  bool treatLivePhotoAsStill() const { return treatLivePhotoAsStill_; }
  std::string className() const override { return "PHResourceDownloadRequestOptions"; }

 private:
  bool treatLivePhotoAsStill_ = false;
};

// A download of one asset's resources, served by the asset's library.
class PHResourceDownloadRequest : public NSObject {
 public:
  static Ref<PHResourceDownloadRequest> initWithAsset(const Ref<PHAsset>& asset,
                                                      NSInteger requestType);

  const Ref<PHAsset>& asset() const { return asset_; }
  NSInteger requestType() const { return requestType_; }

  // True when the resources must be downloaded first; *resourceInfo receives the resource
  // information, or stays as it was. An asset whose library is gone needs a download.
  bool isDownloadingRequiredForOptions(const Ref<PHResourceDownloadRequestOptions>& options,
                                       id* resourceInfo);
  // Starts the download and returns at once; the handler runs once, later, on the library's
  // download thread. Without a library the handler runs at once with an error.
  void downloadRequiredResourcesWithOptions(const Ref<PHResourceDownloadRequestOptions>& options,
                                            PHResourceDownloadCompletionHandler completionHandler);

  std::string className() const override { return "PHResourceDownloadRequest"; }

  PHResourceDownloadRequest(Ref<PHAsset> asset, NSInteger requestType)
      : asset_(std::move(asset)), requestType_(requestType) {}

 private:
  Ref<PHAsset> asset_;
  NSInteger requestType_;
};
