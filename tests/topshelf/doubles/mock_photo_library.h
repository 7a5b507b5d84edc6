// A photo library whose every answer the test programs.
#pragma once

#include <gmock/gmock.h>

#include "platform/photos.h"

// A method left unprogrammed returns its type's default: false or an empty vector.
class MockPhotoLibrary : public PHPhotoLibrary {
 public:
  MOCK_METHOD(bool, isCloudPhotoLibraryEnabled, (), (override));
  MOCK_METHOD(std::vector<Ref<PHAssetCollection>>, fetchAssetCollections,
              (const std::vector<Ref<NSString>>&), (override));
  MOCK_METHOD(bool, applyChanges, (const std::vector<Ref<PHMemoryChangeRequest>>&, Ref<NSError>*),
              (override));
  MOCK_METHOD(std::vector<PHFeedMemory>, memoriesForFeed, (NSUInteger, bool), (override));
  // Unprogrammed, this answers false and leaves the info slot as it was, which the memory
  // manager's tests treat as a photo still to be downloaded, not as one on the device.
  MOCK_METHOD(bool, isDownloadingRequired,
              (const PHResourceDownloadRequest&, const PHResourceDownloadRequestOptions&, id*),
              (override));
  MOCK_METHOD(void, downloadRequiredResources,
              (Ref<PHResourceDownloadRequest>, Ref<PHResourceDownloadRequestOptions>,
               PHResourceDownloadCompletionHandler),
              (override));
};
