// Attach requests and records as vorn makes them, for calling the backend directly.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/foundation.h"
#include "platform/property_list.h"

// A request for the image at path: identifier, image path (as data) and, when the file exists,
// its backing-store identifier.
Ref<NSMutableDictionary> MakeRequest(const std::string& identifier, const std::string& path);
// "d<dev>:i<ino>" of the file, or of the numbers given.
Ref<NSDictionary> BackingStore(const std::string& text);
std::string FileIdentifier(const std::string& path);

// The serialized request and the 256-byte record that points at it.
struct AttachCall {
  WipedBytes request;
  std::uint8_t record[256] = {};
  std::uint8_t output[4] = {};
  std::size_t outputSize = 4;
};
void Prepare(AttachCall* call, const id& request);
