// The entries that identify one attach: its unique identifier, the image path and, for a local
// file, the backing-store identifier that names the file by device and inode.
#include <err.h>
#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "diskimage/vorn.h"
#include "platform/iokit/disk_image_driver.h"

namespace vorn {

CFStringRef unique_identifier = nullptr;

namespace {

int make_unique_identifier(CFMutableDictionaryRef request) {
  CFUUIDRef uuid = CFUUIDCreate(kCFAllocatorDefault);
  CFStringRef text = CFUUIDCreateString(kCFAllocatorDefault, uuid);
  CFRelease(uuid);
  if (text == nullptr) {
    warnx("couldn't create unique identifier");
    return kStatusNoMemory;
  }
  // A later run in the same process (tests) replaces the identifier of the one before.
  CFRelease(unique_identifier);
  unique_identifier = text;
  CFDictionarySetValue(request, CFSTR(kRequestUniqueIdentifierKey), unique_identifier);
  return 0;
}

void set_image_path(CFMutableDictionaryRef request, const char* image) {
  // realpath writes at most PATH_MAX bytes and fails for a longer result.
  char resolved[PATH_MAX];
  const char* path = realpath(image, resolved) != nullptr ? resolved : image;
  CFDataRef bytes = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const std::uint8_t*>(path),
                                 static_cast<CFIndex>(std::strlen(path)));
  CFDictionarySetValue(request, CFSTR(kRequestImagePathKey), bytes);
  CFRelease(bytes);
}

// The image named as "d<device>:i<inode>" when "image-path" is a path or a file URL.
int set_backingstore_id(CFMutableDictionaryRef request) {
  int status = 0;
  CFStringRef pathText = nullptr;
  CFURLRef url = nullptr;
  CFStringRef scheme = nullptr;
  CFStringRef fileIdentifier = nullptr;
  CFArrayRef components = nullptr;
  CFMutableDictionaryRef backingStore = nullptr;

  CFTypeRef imagePath = CFDictionaryGetValue(request, CFSTR(kRequestImagePathKey));
  if (CFGetTypeID(imagePath) == CFDataGetTypeID()) {
    pathText = CFStringCreateFromExternalRepresentation(
        kCFAllocatorDefault, static_cast<CFDataRef>(imagePath), kCFStringEncodingUTF8);
  }
  if (pathText == nullptr) {
    status = kStatusNoMemory;
  } else if ((url = CFURLCreateWithString(kCFAllocatorDefault, pathText, nullptr)) == nullptr) {
    status = kStatusNoMemory;
  } else if ((scheme = CFURLCopyScheme(url)) != nullptr &&
             CFStringCompare(scheme, CFSTR("file"), 0) != kCFCompareEqualTo) {
    // Not a local file: the driver gets no file to check the image against.
    status = 0;
  } else {
    std::uint8_t fileSystemPath[PATH_MAX];
    struct stat info;
    if (!CFURLGetFileSystemRepresentation(url, true, fileSystemPath, sizeof fileSystemPath) ||
        stat(reinterpret_cast<const char*>(fileSystemPath), &info) != 0) {
      status = kStatusNoEntry;
    } else {
      auto device = static_cast<std::int32_t>(static_cast<std::uint32_t>(info.st_dev));
      fileIdentifier =
          CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("d%d:i%llu"), device,
                                   static_cast<unsigned long long>(info.st_ino));
      CFTypeRef values[] = {fileIdentifier};
      if (fileIdentifier != nullptr)
        components = CFArrayCreate(kCFAllocatorDefault, values, 1, &kCFTypeArrayCallBacks);
      if (components != nullptr) {
        backingStore =
            CFDictionaryCreateMutable(kCFAllocatorDefault, 1, &kCFTypeDictionaryKeyCallBacks,
                                      &kCFTypeDictionaryValueCallBacks);
      }
      if (backingStore == nullptr) {
        status = kStatusNoMemory;
      } else {
        CFDictionarySetValue(backingStore, CFSTR(kRequestWriteableComponentsKey), components);
        CFDictionarySetValue(request, CFSTR(kRequestBackingStoreKey), backingStore);
      }
    }
  }

  CFRelease(pathText);
  CFRelease(scheme);
  CFRelease(url);
  CFRelease(fileIdentifier);
  CFRelease(components);
  CFRelease(backingStore);
  return status;
}

}  // namespace

int complete_request(CFMutableDictionaryRef request, const char* image) {
  int status = make_unique_identifier(request);
  if (status != 0) return status;
  set_image_path(request, image);
  status = set_backingstore_id(request);
  if (status != 0) warnx("couldn't construct backing store identifier");
  return status;
}

}  // namespace vorn
