// The options that shape an attach: "-nomount", "-drivekey key=value" and "-encryption" with
// the image's two secrets. They only write entries into the attach request.
#include <err.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diskimage/vorn.h"
#include "platform/iokit/disk_image_driver.h"

namespace vorn {

namespace {

constexpr std::size_t kEncryptionKeyBytes = 16;
constexpr std::size_t kHmacKeyBytes = 20;
constexpr std::size_t kSecretsLength = 2 * (kEncryptionKeyBytes + kHmacKeyBytes);

// As reallocf does: a failed resize frees the block.
char* resize_or_free(char* block, std::size_t size) {
  void* resized = std::realloc(block, size);
  if (resized == nullptr) std::free(block);
  return static_cast<char*>(resized);
}

int drivekey_error(const char* parameter) {
  warnx("unable to process -drivekey parameter \"%s\"", parameter);
  return kStatusUsage;
}

bool equals_ignoring_case(CFStringRef string, const char* word) {
  return CFStringCompare(string, CFSTR(word), kCFCompareCaseInsensitive) == kCFCompareEqualTo;
}

// A drive key's value: a boolean, a whole number of any base as its 64 bits, or the string.
CFTypeRef typed_value(CFStringRef value) {
  if (equals_ignoring_case(value, "yes") || equals_ignoring_case(value, "true"))
    return CFRetain(kCFBooleanTrue);
  if (equals_ignoring_case(value, "no") || equals_ignoring_case(value, "false"))
    return CFRetain(kCFBooleanFalse);
  CFTypeRef typed = nullptr;
  char* ascii = copy_cstring(value, kCFStringEncodingASCII);
  if (ascii != nullptr && ascii[0] != '\0') {
    char* end = nullptr;
    unsigned long long parsed = strtouq(ascii, &end, 0);
    if (end != nullptr && *end == '\0') {
      auto bits = static_cast<std::int64_t>(parsed);
      typed = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &bits);
    }
  }
  std::free(ascii);
  return typed != nullptr ? typed : CFRetain(value);
}

// Each byte is read from its own even position, whatever the one before consumed.
bool read_hex_bytes(const char* text, std::uint8_t* bytes, std::size_t count) {
  for (std::size_t k = 0; k < count; ++k) {
    if (std::sscanf(text + 2 * k, "%02hhx", &bytes[k]) != 1) return false;
  }
  return true;
}

// So that other users cannot read the keys from the process's command line.
void overwrite_argument(char* argument) {
  std::memset(argument, 'x', std::strlen(argument));
}

}  // namespace

char* copy_cstring(CFStringRef string, CFStringEncoding encoding) {
  CFIndex maximum = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), encoding);
  if (maximum == kCFNotFound) return nullptr;
  auto size = static_cast<std::size_t>(maximum) + 1;
  auto* buffer = static_cast<char*>(std::malloc(size));
  if (buffer == nullptr) return nullptr;
  if (!CFStringGetCString(string, buffer, static_cast<CFIndex>(size), encoding)) {
    std::free(buffer);
    return nullptr;
  }
  return resize_or_free(buffer, std::strlen(buffer) + 1);
}

int set_nomount(CFMutableDictionaryRef request) {
  CFDictionarySetValue(request, CFSTR(kRequestAutoDiskMountKey), kCFBooleanFalse);
  return 0;
}

int set_drivekey(CFMutableDictionaryRef request, const char* parameter) {
  const char* equals = std::strchr(parameter, '=');
  if (equals == nullptr || equals == parameter || equals[1] == '\0')
    return drivekey_error(parameter);
  char* copy = strdup(parameter);
  if (copy == nullptr) return drivekey_error(parameter);
  copy[equals - parameter] = '\0';
  const char* keyText = copy;
  const char* valueText = copy + (equals - parameter) + 1;

  CFStringRef key = CFStringCreateWithCString(kCFAllocatorDefault, keyText, kCFStringEncodingUTF8);
  CFStringRef value =
      CFStringCreateWithCString(kCFAllocatorDefault, valueText, kCFStringEncodingUTF8);
  int status = 0;
  if (key == nullptr || value == nullptr) {
    status = drivekey_error(parameter);
  } else {
    CFTypeRef typed = typed_value(value);
    CFDictionarySetValue(request, key, typed);
    CFRelease(typed);
  }
  CFRelease(key);
  CFRelease(value);
  std::free(copy);
  return status;
}

int set_encryption(CFMutableDictionaryRef request, char* parameter) {
  // Before anything looks at the argument, even one of the wrong length (a mistyped key is
  // nearly the key): no core file or debugger may read it, and the command line no longer
  // shows it. The checks work on a copy.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  char text[kSecretsLength + 1] = {};
  std::size_t length = std::strlen(parameter);
  if (length == kSecretsLength) std::memcpy(text, parameter, kSecretsLength);
  overwrite_argument(parameter);
  if (length != kSecretsLength) {
    warnx("<encryption-key+hmacsha1-key> must be 72 ASCII chars");
    return kStatusUsage;
  }

  std::uint8_t encryptionKey[kEncryptionKeyBytes] = {};
  std::uint8_t hmacKey[kHmacKeyBytes] = {};
  const char* failure = nullptr;
  if (!read_hex_bytes(text, encryptionKey, kEncryptionKeyBytes)) {
    failure = "improper encryption-key portion of string";
  } else if (!read_hex_bytes(text + 2 * kEncryptionKeyBytes, hmacKey, kHmacKeyBytes)) {
    failure = "improper hmacsha1-key portion of string";
  }
  WipeMemory(text, sizeof text);
  if (failure != nullptr) {
    WipeMemory(encryptionKey, sizeof encryptionKey);
    WipeMemory(hmacKey, sizeof hmacKey);
    warnx("%s", failure);
    return kStatusUsage;
  }

  CFDictionarySetValue(request, CFSTR(kRequestImageEncryptedKey), kCFBooleanTrue);
  // Data values wipe their bytes when they go; the copies here are wiped at once.
  CFDataRef encryptionData = CFDataCreate(kCFAllocatorDefault, encryptionKey, sizeof encryptionKey);
  CFDataRef hmacData = CFDataCreate(kCFAllocatorDefault, hmacKey, sizeof hmacKey);
  WipeMemory(encryptionKey, sizeof encryptionKey);
  WipeMemory(hmacKey, sizeof hmacKey);
  CFMutableDictionaryRef secrets = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 2, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(secrets, CFSTR(kRequestEncryptionKeyKey), encryptionData);
  CFDictionarySetValue(secrets, CFSTR(kRequestHmacKeyKey), hmacData);
  CFDictionarySetValue(request, CFSTR(kRequestImageSecretsKey), secrets);
  CFRelease(secrets);
  CFRelease(encryptionData);
  CFRelease(hmacData);
  return 0;
}

}  // namespace vorn
