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

Ref<PXMemoriesFeedWidgetDataSourceManager>
PXMemoriesFeedWidgetDataSourceManager::initWithPhotoLibrary(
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

// Memories of one entry come one after another; each entry's list and the list of entries are
// made at their final size.
void PXLibraryMemoriesFeed::generate() {
  std::vector<Ref<PXMemoriesFeedEntry>> entries;
  if (photoLibrary_ && maxCount_ > 0) {
    std::vector<PHFeedMemory> memories = photoLibrary_->memoriesForFeed(maxCount_, onlyFavorites_);
    auto groupEnd = [&](std::size_t start) {
      std::size_t end = start + 1;
      while (end < memories.size() && memories[end].entry == memories[start].entry) ++end;
      return end;
    };
    std::size_t groups = 0;
    for (std::size_t start = 0; start < memories.size(); start = groupEnd(start)) ++groups;
    entries.reserve(groups);
    for (std::size_t start = 0; start < memories.size();) {
      const std::size_t end = groupEnd(start);
      std::vector<Ref<PXMemoriesFeedMemory>> group;
      group.reserve(end - start);
      for (std::size_t i = start; i < end; ++i) {
        PHFeedMemory& memory = memories[i];
        group.push_back(std::make_shared<PXMemoriesFeedMemory>(
            std::move(memory.collection), std::move(memory.keyAsset),
            std::move(memory.localizedTitle), std::move(memory.localizedDateText)));
      }
      entries.push_back(std::make_shared<PXMemoriesFeedEntry>(std::move(group)));
      start = end;
    }
  }
  dataSource_ = std::make_shared<PXMemoriesFeedDataSource>(std::move(entries));
}
