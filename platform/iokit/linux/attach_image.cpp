#include "platform/iokit/linux/attach_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "lib/encrypted_image.h"
#include "platform/foundation.h"
#include "platform/iokit.h"
#include "platform/iokit/linux/automount_rules.h"
#include "platform/iokit/linux/encrypted_attach.h"
#include "platform/iokit/linux/kept_attaches.h"
#include "platform/property_list.h"

namespace {

std::uint64_t ReadLE64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// A boolean in a request: <true/>, a non-zero integer, or the string YES, true or 1 in any case.
bool IsTrue(const id& value) {
  if (auto number = As<NSNumber>(value)) {
    return number->isBoolean()
               ? number->boolValue()
               : number->kind() == NSNumber::Kind::Integer && number->longLongValue() != 0;
  }
  if (auto string = As<NSString>(value)) {
    std::string text = string->UTF8String();
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text == "yes" || text == "true" || text == "1";
  }
  return false;
}

// The file the request's "image-path" names: the path itself, or the decoded path of a URL of
// the exact scheme "file" on this host (the host compared without regard to case). Decoded
// bytes are taken as they are, UTF-8 or not.
IOReturn ImagePath(const id& value, std::string* path) {
  auto data = As<NSData>(value);
  if (!data || data->length() == 0) return kIOReturnBadArgument;
  std::string_view bytes(reinterpret_cast<const char*>(data->bytes()), data->length());
  if (bytes.find('\0') != std::string_view::npos) return kIOReturnBadArgument;
  std::string_view scheme = NSURL::schemeOf(bytes);
  if (scheme.empty()) {
    *path = std::string(bytes);
    return kIOReturnSuccess;
  }
  if (scheme != "file") return kIOReturnUnsupported;
  auto text = NSString::stringWithBytes(bytes.data(), bytes.size(), NSUTF8StringEncoding);
  auto url = text ? NSURL::URLWithString(*text) : nullptr;
  if (!url) return kIOReturnBadArgument;
  if (!url->hasLocalHost()) return kIOReturnUnsupported;
  std::string decoded = url->fileSystemPath();
  if (decoded.empty() || decoded[0] != '/') return kIOReturnBadArgument;
  *path = std::move(decoded);
  return kIOReturnSuccess;
}

IOReturn OpenFailure(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR: return kIOReturnNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kIOReturnNotPermitted;
    case ENAMETOOLONG:
    case ELOOP: return kIOReturnBadArgument;
    default: return kIOReturnIOError;
  }
}

bool Attachable(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

// Opens read-write, else read-only. The type is looked at before the open, so that a FIFO or a
// character device named as an image is never opened (an open of either can block or act), and
// again on the open file, which must be the one looked at.
IOReturn OpenImage(const std::string& path, int* fd, bool* readOnly) {
  struct stat before;
  if (stat(path.c_str(), &before) != 0) return OpenFailure(errno);
  if (!Attachable(before)) return kIOReturnBadArgument;
  int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  *readOnly = false;
  int opened = open(path.c_str(), O_RDWR | flags);
  if (opened < 0 && (errno == EACCES || errno == EPERM || errno == EROFS || errno == ETXTBSY)) {
    *readOnly = true;
    opened = open(path.c_str(), O_RDONLY | flags);
  }
  if (opened < 0) return OpenFailure(errno);
  struct stat after;
  if (fstat(opened, &after) != 0 || !Attachable(after) || after.st_dev != before.st_dev ||
      after.st_ino != before.st_ino) {
    close(opened);
    return kIOReturnBadArgument;
  }
  int mode = fcntl(opened, F_GETFL);
  if (mode >= 0) fcntl(opened, F_SETFL, mode & ~O_NONBLOCK);
  *fd = opened;
  return kIOReturnSuccess;
}

bool ParseSigned(std::string_view text, std::int64_t* out) {
  if (text.empty() || text[0] == '+') return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool ParseUnsigned(std::string_view text, std::uint64_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// "backingstore-id" names the image as "d<device>:i<inode>", the device as a signed 32-bit
// number; the opened file must be that one.
IOReturn CheckBackingStore(const id& value, int fd) {
  auto dictionary = As<NSDictionary>(value);
  auto components =
      dictionary ? As<NSArray>(dictionary->objectForKey(kRequestWriteableComponentsKey)) : nullptr;
  if (!components || components->count() != 1) return kIOReturnBadArgument;
  auto identifier = As<NSString>(components->firstObject());
  if (!identifier) return kIOReturnBadArgument;
  std::string_view text = identifier->UTF8String();
  std::size_t separator = text.find(":i");
  std::int64_t device = 0;
  std::uint64_t inode = 0;
  if (text.size() < 2 || text[0] != 'd' || separator == std::string_view::npos ||
      !ParseSigned(text.substr(1, separator - 1), &device) ||
      !ParseUnsigned(text.substr(separator + 2), &inode) || device < INT32_MIN ||
      device > INT32_MAX) {
    return kIOReturnBadArgument;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return kIOReturnIOError;
  if (static_cast<IOReturn>(st.st_dev) != device || st.st_ino != inode)
    return kIOReturnNotPermitted;
  return kIOReturnSuccess;
}

IOReturn AttachFailure(int rc) {
  switch (rc) {
    case -EAGAIN: return kIOReturnNoResources;
    case -EACCES:
    case -EPERM: return kIOReturnNotPrivileged;
    default: return kIOReturnIOError;
  }
}

// An image that begins with the encrypted-image magic is attached only as one, with keys that
// match its key check; an encrypted attach needs such an image.
IOReturn CheckEncryption(int image, bool encrypted, const LockedKeys& keys) {
  ImageKind kind = ImageKind::Plain;
  EncryptedImageHeader header;
  if (IOReturn rc = encrypted_image_kind(image, &kind, &header); rc != kIOReturnSuccess) return rc;
  if (!encrypted) return kind == ImageKind::Plain ? kIOReturnSuccess : kIOReturnNotPermitted;
  if (kind != ImageKind::Encrypted) return kIOReturnBadArgument;
  return encimg_keys_match(header, keys.keys()) ? kIOReturnSuccess : kIOReturnNotPermitted;
}

// "autodiskmount" absent reads true.
bool MountWanted(const Ref<NSDictionary>& request) {
  id value = request->objectForKey(kRequestAutoDiskMountKey);
  return value == nullptr || IsTrue(value);
}

// The request, read and checked; the image opened. *plan says what to mount once it is kept.
IOReturn AttachRequest(LoopContext* cxt, const Ref<NSDictionary>& request, AutomountPlan* plan) {
  auto identifier = As<NSString>(request->objectForKey(kRequestUniqueIdentifierKey));
  if (!identifier || identifier->UTF8String().empty()) return kIOReturnBadArgument;
  std::string fileName = "vorn:" + identifier->UTF8String();
  if (fileName.size() > kLoopFileNameMax || fileName.find('\0') != std::string::npos) {
    return kIOReturnBadArgument;
  }
  bool encrypted = IsTrue(request->objectForKey(kRequestImageEncryptedKey));
  LockedKeys keys;
  if (encrypted) {
    if (!keys.valid()) return kIOReturnNoResources;
    if (IOReturn rc =
            encrypted_request_keys(request->objectForKey(kRequestImageSecretsKey), &keys.keys());
        rc != kIOReturnSuccess) {
      return rc;
    }
  }

  std::string path;
  if (IOReturn rc = ImagePath(request->objectForKey(kRequestImagePathKey), &path);
      rc != kIOReturnSuccess) {
    return rc;
  }
  int image = -1;
  bool readOnly = false;
  if (IOReturn rc = OpenImage(path, &image, &readOnly); rc != kIOReturnSuccess) return rc;
  if (id backingStore = request->objectForKey(kRequestBackingStoreKey)) {
    if (IOReturn rc = CheckBackingStore(backingStore, image); rc != kIOReturnSuccess) {
      close(image);
      return rc;
    }
  }

  if (IOReturn rc = CheckEncryption(image, encrypted, keys); rc != kIOReturnSuccess) {
    close(image);
    return rc;
  }
  plan->wanted = MountWanted(request);
  plan->readOnly = readOnly;
  // A file system's driver is no defence against an image changed under it (an encrypted
  // image's decryptor reads the image itself: the same holds).
  if (plan->wanted) plan->untrusted = automount_untrusted_part(image, path);
  // An encrypted image's loop device attaches the plain disk its decryptor serves.
  EncryptedDisk decrypted;
  if (encrypted) {
    IOReturn rc = decrypted.start(image, readOnly, keys.keys(), identifier->UTF8String());
    close(image);
    if (rc != kIOReturnSuccess) return rc;
    image = decrypted.plainFd();
  }

  // The plain disk caches nothing (its bytes are decrypted for every read), so the loop device
  // reads it directly, with more than one request out at once for the decryptor's threads.
  int attached = loopdev_attach(cxt, image, readOnly, fileName, encrypted);
  // The loop device holds the file now; ours is no longer needed.
  if (!encrypted) close(image);
  if (attached < 0) return AttachFailure(attached);
  if (loopdev_add_partitions(cxt) < 0 || (encrypted && decrypted.finish() != kIOReturnSuccess)) {
    loopdev_detach(cxt);
    return kIOReturnIOError;
  }
  return kIOReturnSuccess;
}

}  // namespace

IOReturn loopdev_attach_call(LoopContext* cxt, const void* record, std::size_t recordSize,
                             void* output, std::size_t* outputSize) {
  if (record == nullptr || recordSize != kAttachRecordSize || outputSize == nullptr ||
      *outputSize < kAttachOutputSize || output == nullptr) {
    return kIOReturnBadArgument;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(record);
  std::uint64_t address = ReadLE64(bytes + kAttachRecordAddressOffset);
  std::uint64_t length = ReadLE64(bytes + kAttachRecordLengthOffset);
  if (ReadLE64(bytes) != kAttachRecordTag || address == 0 || length == 0 ||
      length > kAttachRequestMax) {
    return kIOReturnBadArgument;
  }
  if (cxt->controlFd < 0) return kIOReturnNotOpen;

  // The request is in this process: the caller keeps it alive until the call returns.
  const void* serialized = reinterpret_cast<const void*>(static_cast<std::uintptr_t>(address));
  std::string error;
  PropertyListReadLimits limits;
  limits.maxBytes = kAttachRequestMax;
  id parsed = PropertyListReadXML(serialized, static_cast<std::size_t>(length), &error, limits);
  // The reason may quote the request, and the request may hold keys.
  WipeMemory(error.data(), error.size());
  auto request = As<NSDictionary>(parsed);
  if (!request) return kIOReturnBadArgument;

  AutomountPlan plan;
  IOReturn rc = AttachRequest(cxt, request, &plan);
  if (rc != kIOReturnSuccess) return rc;
  std::uint32_t number = static_cast<std::uint32_t>(cxt->number);
  auto* out = static_cast<std::uint8_t*>(output);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(number >> (8 * i));
  *outputSize = kAttachOutputSize;
  // The device stays attached only once the report is out; until then this process holds it.
  keptattaches_hold(cxt->deviceFd, cxt->number, std::move(plan));
  cxt->deviceFd = -1;
  return kIOReturnSuccess;
}
