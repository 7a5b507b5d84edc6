// Finding the media objects of this attach by its unique identifier, and listing their device
// nodes and content hints in order.
#include <err.h>

#include <cstdio>
#include <cstdlib>

#include "diskimage/vorn.h"
#include "platform/automount.h"
#include "platform/iokit/disk_image_driver.h"

namespace vorn {

// The driver mounts after the report went out; what it could not mount is said on stderr, and
// the status stays that of the attach, which was reported. findmnt shows what was mounted.
void print_mount_notice(const AutomountNotice& notice) {
  switch (notice.outcome) {
    case AutomountOutcome::Mounted: break;
    case AutomountOutcome::Failed:
      warnx("could not mount %s: %s", notice.node.c_str(), notice.reason.c_str());
      break;
    case AutomountOutcome::ImageNotTrusted:
      warnx("not mounting the file systems of %s: %s may be changed by someone other than root",
            notice.node.c_str(), notice.path.c_str());
      break;
    case AutomountOutcome::FolderNotTrusted:
      warnx("not mounting the file systems of %s: %s: %s", notice.node.c_str(), notice.path.c_str(),
            notice.reason.c_str());
      break;
  }
}

// Holds one dictionary per device node, with "dev-entry" and, if the medium has one,
// "content-hint". report_media replaces the list and end_of_run releases it.
CFMutableArrayRef media_list = nullptr;
// Kept apart from the list because a medium of this attach without a BSD name sets the flag but
// adds no entry.
bool found_media = false;

namespace {

// The result is the same reference, not a new one, so it lives only as long as the value passed
// in.
CFStringRef string_value(CFTypeRef value) {
  return CFGetTypeID(value) == CFStringGetTypeID() ? static_cast<CFStringRef>(value) : nullptr;
}

CFStringRef dev_entry_of(CFTypeRef entry) {
  if (CFGetTypeID(entry) != CFDictionaryGetTypeID()) return nullptr;
  return string_value(
      CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), CFSTR("dev-entry")));
}

// Compares device paths only and walks the whole list. media_list must exist, which
// add_media_entry checks first.
bool listed(CFStringRef devEntry) {
  for (CFIndex i = 0; i < CFArrayGetCount(media_list); ++i) {
    if (CFEqual(dev_entry_of(CFArrayGetValueAtIndex(media_list, i)), devEntry)) return true;
  }
  return false;
}

// One entry per BSD name; its content hint is read only for a name not listed yet.
void add_media_entry(io_object_t media, CFStringRef bsdName) {
  CFStringRef devEntry =
      CFStringCreateWithFormat(kCFAllocatorDefault, nullptr, CFSTR("/dev/%@"), bsdName);
  if (devEntry == nullptr || media_list == nullptr || listed(devEntry)) {
    CFRelease(devEntry);
    return;
  }
  CFMutableDictionaryRef entry = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(entry, CFSTR("dev-entry"), devEntry);
  CFTypeRef content =
      IORegistryEntryCreateCFProperty(media, CFSTR("Content"), kCFAllocatorDefault, 0);
  if (content != nullptr) CFDictionarySetValue(entry, CFSTR("content-hint"), content);
  CFArrayAppendValue(media_list, entry);
  CFRelease(content);
  CFRelease(entry);
  CFRelease(devEntry);
}

// Cut or padded to its width in bytes; a blank field when the value has no UTF-8 form.
void print_field(const char* format, CFStringRef value) {
  char* text = copy_cstring(value, kCFStringEncodingUTF8);
  std::printf(format, text != nullptr ? text : " ");
  std::free(text);
}

void print_media_line(CFTypeRef entry) {
  print_field("%-20.20s", dev_entry_of(entry));
  std::printf("\t");
  CFStringRef hint = nullptr;
  if (CFGetTypeID(entry) == CFDictionaryGetTypeID()) {
    hint = string_value(
        CFDictionaryGetValue(static_cast<CFDictionaryRef>(entry), CFSTR("content-hint")));
  }
  print_field("%-31.31s", hint);
  std::printf("\t\n");
}

}  // namespace

void media_matched(void* refcon, io_iterator_t iterator) {
  (void)refcon;
  bool found = false;
  io_object_t media;
  while ((media = IOIteratorNext(iterator)) != IO_OBJECT_NULL) {
    CFTypeRef identifier = IORegistryEntrySearchCFProperty(
        media, kIOServicePlane, CFSTR(kRequestUniqueIdentifierKey), kCFAllocatorDefault,
        kIORegistryIterateRecursively | kIORegistryIterateParents);
    if (string_value(identifier) != nullptr && CFEqual(identifier, unique_identifier)) {
      found = true;
      CFTypeRef bsdName =
          IORegistryEntryCreateCFProperty(media, CFSTR("BSD Name"), kCFAllocatorDefault, 0);
      if (string_value(bsdName) != nullptr) add_media_entry(media, string_value(bsdName));
      CFRelease(bsdName);
    }
    CFRelease(identifier);
    IOObjectRelease(media);
  }
  if (found) found_media = true;
}

// Plain character order, not numeric: "/dev/disk10" sorts before "/dev/disk2" because '1' is less
// than '2'.
CFComparisonResult compare_dev_entries(CFTypeRef a, CFTypeRef b, void* context) {
  (void)context;
  return CFStringCompare(dev_entry_of(a), dev_entry_of(b), 0);
}

int report_media() {
  if (media_list != nullptr) CFRelease(media_list);
  media_list = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
  found_media = false;

  IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
  if (port == nullptr) {
    warnx("unable to locate attached image");
    return kStatusNoEntry;
  }
  io_iterator_t iterator = IO_OBJECT_NULL;
  kern_return_t code =
      IOServiceAddMatchingNotification(port, kIOMatchedNotification, IOServiceMatching("IOMedia"),
                                       media_matched, nullptr, &iterator);
  if (code == kIOReturnSuccess) media_matched(nullptr, iterator);
  if (!found_media) {
    // Late media are not waited for: the source goes on the run loop and off again unserved.
    CFRunLoopSourceRef source = IONotificationPortGetRunLoopSource(port);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopDefaultMode);
  }
  IONotificationPortDestroy(port);
  if (iterator != IO_OBJECT_NULL) IOObjectRelease(iterator);
  if (code != kIOReturnSuccess) {
    warnx("unable to locate attached image");
    return kStatusNoEntry;
  }

  CFArraySortValues(media_list, CFRangeMake(0, CFArrayGetCount(media_list)), compare_dev_entries,
                    nullptr);
  for (CFIndex i = 0; i < CFArrayGetCount(media_list); ++i)
    print_media_line(CFArrayGetValueAtIndex(media_list, i));
  return 0;
}

}  // namespace vorn
