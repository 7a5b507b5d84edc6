/*
 * Finds the app's photo library through a replaceable provider and passes fetches, changes and
 * downloads on to it. Fetch options carry the library that a collection fetch searches, and an
 * asset leads to the library that serves its downloads. Memory changes are gathered first:
 * performChangesAndWait runs the caller's function, changeRequestForMemory adds to a list kept for
 * that thread, and applyChanges then gets the whole list. A missing library is a normal case,
 * answered with an empty result, null, a fixed bool or an error to the handler.
 */
#include "platform/photos.h"

#include <mutex>

namespace {

std::mutex& ProviderMutex() {
  static std::mutex mutex;
  return mutex;
}

PHPhotoLibrary::Provider& AppLibraryProvider() {
  static PHPhotoLibrary::Provider provider;
  return provider;
}

// The change requests made by the change operation running on this thread, if any.
thread_local std::vector<Ref<PHMemoryChangeRequest>>* currentChanges = nullptr;

// Collects the requests made while it is on the stack. The destructor puts the previous list back,
// so nested change operations keep their requests apart and an exception from the change function
// leaves no dangling pointer.
class ChangeScope {
 public:
  ChangeScope() : outer_(currentChanges) { currentChanges = &requests_; }
  ~ChangeScope() { currentChanges = outer_; }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;
  std::vector<Ref<PHMemoryChangeRequest>> take() { return std::move(requests_); }

 private:
  std::vector<Ref<PHMemoryChangeRequest>> requests_;
  std::vector<Ref<PHMemoryChangeRequest>>* outer_;
};

}  // namespace

PHAsset::PHAsset(Ref<NSString> localIdentifier, const Ref<PHPhotoLibrary>& photoLibrary)
    : localIdentifier_(std::move(localIdentifier)), photoLibrary_(photoLibrary) {}

std::string PHAsset::description() const {
  return "<PHAsset " + ::description(localIdentifier_) + ">";
}

id firstObject(const Ref<PHFetchResult>& result) {
  return result ? result->firstObject() : nullptr;
}

std::string PHAssetCollection::description() const {
  return "<PHAssetCollection " + ::description(localIdentifier_) + ">";
}

Ref<PHFetchResult> PHAssetCollection::fetchAssetCollectionsWithLocalIdentifiers(
    const Ref<NSArray>& identifiers, const Ref<PHFetchOptions>& options) {
  Ref<PHPhotoLibrary> library = options ? options->photoLibrary() : nullptr;
  if (!library || !identifiers) return std::make_shared<PHFetchResult>(std::vector<id>());
  std::vector<Ref<NSString>> wanted;
  for (const id& object : identifiers->objects()) {
    // Objects that are not strings are skipped, as are null collections below, so the result can
    // be shorter than the list of identifiers.
    if (auto identifier = As<NSString>(object)) wanted.push_back(identifier);
  }
  std::vector<id> found;
  for (Ref<PHAssetCollection>& collection : library->fetchAssetCollections(wanted)) {
    if (collection) found.push_back(std::move(collection));
  }
  return std::make_shared<PHFetchResult>(std::move(found));
}

Ref<PHMemoryChangeRequest> PHMemoryChangeRequest::changeRequestForMemory(
    const Ref<PHAssetCollection>& memory) {
  // Outside a change operation, or on another thread than the one running it, there is no list to
  // join and the caller gets null.
  if (currentChanges == nullptr || !memory) return nullptr;
  auto request = std::make_shared<PHMemoryChangeRequest>(memory);
  currentChanges->push_back(request);
  return request;
}

void PHMemoryChangeRequest::setRejected(bool rejected) {
  // Kept apart from the value, so that setRejected(false) differs from never having called it.
  hasRejectedChange_ = true;
  rejected_ = rejected;
}

Ref<PHPhotoLibrary> PHPhotoLibrary::px_appPhotoLibrary() {
  PHPhotoLibrary::Provider provider;
  {
    std::lock_guard<std::mutex> lock(ProviderMutex());
    provider = AppLibraryProvider();
  }
  // Called on a copy after the lock is released: a provider that came back to these functions
  // would otherwise deadlock on the mutex.
  return provider ? provider() : nullptr;
}

void PHPhotoLibrary::setAppPhotoLibraryProvider(Provider provider) {
  std::lock_guard<std::mutex> lock(ProviderMutex());
  AppLibraryProvider() = std::move(provider);
}

Ref<PHPhotoLibrary> PHPhotoLibrary::self() {
  // shared_from_this needs a library already owned by a Ref, so this cannot be used in a
  // constructor.
  return std::static_pointer_cast<PHPhotoLibrary>(shared_from_this());
}

Ref<PHFetchOptions> PHPhotoLibrary::librarySpecificFetchOptions() {
  return std::make_shared<PHFetchOptions>(self());
}

bool PHPhotoLibrary::performChangesAndWait(const std::function<void()>& changes,
                                           Ref<NSError>* error) {
  std::vector<Ref<PHMemoryChangeRequest>> requests;
  {
    ChangeScope scope;
    if (changes) changes();
    requests = scope.take();
  }
  Ref<NSError> failure;
  // Runs after the scope has closed, and with an empty list when changes is null or made no
  // request.
  bool applied = applyChanges(requests, &failure);
  // Written on success too, so a caller's old error does not survive.
  if (error != nullptr) *error = failure;
  return applied;
}

bool isCloudPhotoLibraryEnabled(const Ref<PHPhotoLibrary>& library) {
  return library && library->isCloudPhotoLibraryEnabled();
}

Ref<PHFetchOptions> librarySpecificFetchOptions(const Ref<PHPhotoLibrary>& library) {
  return library ? library->librarySpecificFetchOptions() : nullptr;
}

Ref<PHResourceDownloadRequest> PHResourceDownloadRequest::initWithAsset(const Ref<PHAsset>& asset,
                                                                        NSInteger requestType) {
  return std::make_shared<PHResourceDownloadRequest>(asset, requestType);
}

bool PHResourceDownloadRequest::isDownloadingRequiredForOptions(
    const Ref<PHResourceDownloadRequestOptions>& options, id* resourceInfo) {
  Ref<PHPhotoLibrary> library = asset_ ? asset_->photoLibrary() : nullptr;
  // With no library to ask, a download counts as required and resourceInfo is left untouched.
  if (!library) return true;
  Ref<PHResourceDownloadRequestOptions> used =
      options ? options : PHResourceDownloadRequestOptions::init();
  return library->isDownloadingRequired(*this, *used, resourceInfo);
}

void PHResourceDownloadRequest::downloadRequiredResourcesWithOptions(
    const Ref<PHResourceDownloadRequestOptions>& options,
    PHResourceDownloadCompletionHandler completionHandler) {
  Ref<PHPhotoLibrary> library = asset_ ? asset_->photoLibrary() : nullptr;
  // Here the handler runs on the calling thread, before the method returns.
  if (!library) {
    if (completionHandler) {
      completionHandler(false, false, nullptr,
                        NSError::errorWithDomain("PhotoLibraryErrorDomain", 1,
                                                 "the asset's photo library is gone"));
    }
    return;
  }
  library->downloadRequiredResources(
      std::static_pointer_cast<PHResourceDownloadRequest>(shared_from_this()),
      options ? options : PHResourceDownloadRequestOptions::init(), std::move(completionHandler));
}
