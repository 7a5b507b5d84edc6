#include "platform/memories_feed.h"

#include <mutex>

namespace {

std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

PXMemoriesFeedWidgetDataSourceManager::Factory& CurrentFactory() {
  static PXMemoriesFeedWidgetDataSourceManager::Factory factory;
  return factory;
}

}  // namespace

Ref<PXMemoriesFeedWidgetDataSourceManager> PXMemoriesFeedWidgetDataSourceManager::initWithPhotoLibrary(
    const Ref<PHPhotoLibrary>& photoLibrary) {
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    factory = CurrentFactory();
  }
  if (factory) return factory(photoLibrary);
  return std::make_shared<PXLibraryMemoriesFeed>(photoLibrary);
}

void PXMemoriesFeedWidgetDataSourceManager::setFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  CurrentFactory() = std::move(factory);
}

void PXLibraryMemoriesFeed::startGeneratingMemories() {
  generate();
}

// The start already takes every memory the library has, up to the maximum count, in one read;
// the library keeps no later entries that could be added to it.
void PXLibraryMemoriesFeed::generateAdditionalEntriesIfPossible() {}

void PXLibraryMemoriesFeed::generate() {
  std::vector<Ref<PXMemoriesFeedEntry>> entries;
  if (photoLibrary_ && maxCount_ > 0) {
    std::vector<Ref<PXMemoriesFeedMemory>> current;
    NSInteger currentEntry = 0;
    auto close = [&] {
      if (!current.empty()) entries.push_back(std::make_shared<PXMemoriesFeedEntry>(std::move(current)));
      current.clear();
    };
    for (PHFeedMemory& memory : photoLibrary_->memoriesForFeed(maxCount_, onlyFavorites_)) {
      if (!current.empty() && memory.entry != currentEntry) close();
      currentEntry = memory.entry;
      current.push_back(std::make_shared<PXMemoriesFeedMemory>(std::move(memory.collection), std::move(memory.keyAsset),
                                                               std::move(memory.localizedTitle),
                                                               std::move(memory.localizedDateText)));
    }
    close();
  }
  dataSource_ = std::make_shared<PXMemoriesFeedDataSource>(std::move(entries));
}
