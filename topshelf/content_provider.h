// The extension's principal class: answers the home screen's content requests with a carousel
// of the user's memories and carries out the items' delete action.
#pragma once

#include "platform/foundation.h"
#include "platform/topshelf.h"
#include "topshelf/memory_manager.h"

class VantrellTopShelfContentProvider : public TVTopShelfContentProvider,
                                        public TVTopShelfCustomActionPerformingDelegate {
  struct Key {};

 public:
  static Ref<VantrellTopShelfContentProvider> init();

  const Ref<VantrellTopShelfMemoryManager>& memoryManager() const { return memoryManager_; }

  // A carousel of one item per memory, or null; the handler runs once, before this returns.
  void loadTopShelfContentWithCompletionHandler(
      const ContentCompletionHandler& completionHandler) override;
  // The delete action: asks for confirmation, deletes the memory and takes its item off the top
  // shelf. The handler runs once, before this returns.
  void performCustomActionWithURL(const Ref<NSURL>& url, const Ref<NSDictionary>& actionUserInfo,
                                  const Ref<NSString>& forItemWithIdentifier,
                                  const Ref<NSDictionary>& itemUserInfo,
                                  const ActionCompletionHandler& completionHandler) override;

  std::string className() const override { return "VantrellTopShelfContentProvider"; }

  VantrellTopShelfContentProvider(Key, Ref<VantrellTopShelfMemoryManager> memoryManager)
      : memoryManager_(std::move(memoryManager)) {}

 private:
  bool _isAuthenticatedToZephrix() const;
  bool _confirmDeleteMemory() const;

  const Ref<VantrellTopShelfMemoryManager> memoryManager_;
};
