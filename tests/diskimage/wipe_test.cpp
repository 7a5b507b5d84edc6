// Every heap block that held the keys, in raw or Base64 form, is wiped before it is freed. This
// binary replaces the global allocation functions so that it can look at each block as it goes.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/iokit/simulated/simulated_registry.h"
#include "tests/diskimage/run_in_process.h"
#include "tests/support/files.h"

namespace {

// The keys of the run, and their Base64 text as the request carries them.
const std::uint8_t kEncryptionKey[16] = {0x9a, 0x3c, 0x51, 0xe7, 0x0d, 0x42, 0xb8, 0x66,
                                         0xf1, 0x2e, 0x97, 0x5b, 0xc4, 0x08, 0x7d, 0xa3};
const std::uint8_t kHmacKey[20] = {0x61, 0xd2, 0x4f, 0x8e, 0x13, 0xb5, 0x7a, 0xc9, 0x36, 0xe0,
                                   0x5d, 0x92, 0x0b, 0xf8, 0x44, 0xa7, 0x1c, 0x6b, 0xd9, 0x25};
std::atomic<bool> watching{false};
std::atomic<int> unwipedBlocks{0};
char patterns[4][40];
std::size_t patternLengths[4];

bool Contains(const unsigned char* block, std::size_t size, const char* pattern,
              std::size_t length) {
  if (length == 0 || size < length) return false;
  for (std::size_t i = 0; i + length <= size; ++i) {
    if (block[i] == static_cast<unsigned char>(pattern[0]) &&
        std::memcmp(block + i, pattern, length) == 0)
      return true;
  }
  return false;
}

void Inspect(void* block) {
  if (block == nullptr || !watching.load(std::memory_order_relaxed)) return;
  std::size_t size = malloc_usable_size(block);
  for (int k = 0; k < 4; ++k) {
    if (Contains(static_cast<unsigned char*>(block), size, patterns[k], patternLengths[k])) {
      unwipedBlocks.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

std::string Base64(const std::uint8_t* bytes, std::size_t n) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    std::uint32_t v = bytes[i] << 16;
    if (i + 1 < n) v |= bytes[i + 1] << 8;
    if (i + 2 < n) v |= bytes[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < n ? alphabet[(v >> 6) & 63] : '=';
    out += i + 2 < n ? alphabet[v & 63] : '=';
  }
  return out;
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

void SetPattern(int k, const void* bytes, std::size_t length) {
  std::memcpy(patterns[k], bytes, length);
  patternLengths[k] = length;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
  Inspect(block);
  std::free(block);
}
void operator delete[](void* block) noexcept {
  operator delete(block);
}
void operator delete(void* block, std::size_t) noexcept {
  operator delete(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  operator delete(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  operator delete(block);
}

namespace {

TEST(Secrets, EveryBlockThatHeldAKeyIsWipedBeforeItIsFreed) {
  SetPattern(0, kEncryptionKey, sizeof kEncryptionKey);
  SetPattern(1, kHmacKey, sizeof kHmacKey);
  std::string encryptionText = Base64(kEncryptionKey, sizeof kEncryptionKey);
  std::string hmacText = Base64(kHmacKey, sizeof kHmacKey);
  // The part of the Base64 text that holds only key bits (no padding).
  SetPattern(2, encryptionText.data(), 20);
  SetPattern(3, hmacText.data(), 24);

  auto& registry = iokit::simulated::SimulatedRegistry::shared();
  registry.reset();
  registry.driver = iokit::simulated::Driver::Present;
  TemporaryFolder folder;
  std::string image = folder.write("disk.img", "x");
  std::string keys = Hex(kEncryptionKey, sizeof kEncryptionKey) + Hex(kHmacKey, sizeof kHmacKey);

  // The check must see a block that is not wiped: one is made and freed on purpose first.
  watching = true;
  { std::string leaked(encryptionText); }
  watching = false;
  ASSERT_EQ(unwipedBlocks.exchange(0), 1) << "the allocation hook does not see freed blocks";

  watching = true;
  InProcessResult result = RunVornInProcess({"-encryption", keys, image});
  watching = false;
  ASSERT_EQ(result.status, 0) << result.err;
  // The driver received the keys: the request did hold them.
  ASSERT_EQ(registry.calls.size(), 1u);
  const auto& request = registry.calls.back().request;
  std::string xml(request.begin(), request.end());
  EXPECT_NE(xml.find(encryptionText), std::string::npos);
  EXPECT_NE(xml.find(hmacText), std::string::npos);

  EXPECT_EQ(unwipedBlocks.load(), 0);
  registry.reset();
}

}  // namespace
