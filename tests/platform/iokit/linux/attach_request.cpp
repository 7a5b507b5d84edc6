/*
 * Builds an attach request as a property list, then serializes it into a call whose record holds
 * the address and length of the serialized bytes. The record is therefore usable only while the
 * call's request buffer stays alive and unchanged.
 */
#include "tests/platform/iokit/linux/attach_request.h"

#include <cstring>
#include <stdexcept>

namespace {

// Shifting by 8 * i stores the lowest byte first whatever the host's byte order: 0x0102 becomes 02
// 01 and six zero bytes.
void WriteLE64(std::uint8_t* p, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

std::string FileIdentifier(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::string();
  return "d" + std::to_string(static_cast<std::int32_t>(st.st_dev)) + ":i" +
         std::to_string(static_cast<unsigned long long>(st.st_ino));
}

Ref<NSDictionary> BackingStore(const std::string& text) {
  auto components = NSArray::arrayWithObjects({NSString::string(text)});
  return NSDictionary::dictionaryWithObject(components, NSString::string("writeable-components"));
}

Ref<NSMutableDictionary> MakeRequest(const std::string& identifier, const std::string& path) {
  auto request = NSMutableDictionary::dictionary();
  request->setObject(NSString::string(identifier), "vorn-unique-identifier");
  request->setObject(NSData::dataWithBytes(path.data(), path.size()), "image-path");
  std::string file = FileIdentifier(path);
  if (!file.empty()) request->setObject(BackingStore(file), "backingstore-id");
  return request;
}

void Prepare(AttachCall* call, const id& request) {
  std::string error;
  if (!PropertyListWriteXML(*request, call->request, &error)) throw std::runtime_error(error);
  // Clears what an earlier use of the same call left, so every byte not written below is zero.
  std::memset(call->record, 0, sizeof call->record);
  WriteLE64(call->record, 0x00000001BEEFFEEDull);
  WriteLE64(call->record + 8, reinterpret_cast<std::uintptr_t>(call->request.data()));
  WriteLE64(call->record + 16, call->request.size());
  call->outputSize = 4;
}
