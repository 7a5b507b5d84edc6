// The decryptor's plain disk on an image file, without FUSE: reads and writes of any span, the
// largest ones included, match a plain copy kept beside it, and the image written
// stays a valid encrypted image of that copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <string>
#include <thread>

#include "lib/encrypted_image.h"
#include "platform/iokit/linux/decryptor/plain_disk.h"
#include "tests/platform/iokit/linux/encrypted_images.h"
#include "tests/support/files.h"

namespace {

constexpr const char* kKeys =
    "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef01234567";
// Not a whole number of chunks: the last one is half used.
constexpr std::size_t kDiskSize = 3 * 1024 * 1024 + 2048;

struct Span {
  std::uint64_t offset;
  std::size_t length;
};

std::string Pattern(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class PlainDiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_ = Pattern(kDiskSize, 1);
    image_ = dir_ / "disk.enc";
    ASSERT_TRUE(WriteEncryptedImage(image_, plain_, kKeys));
    fd_ = open(image_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    ASSERT_TRUE(encimg_parse_keys_hex(kKeys, 72, &keys_));
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  std::string Read(PlainDisk& disk, std::uint64_t offset, std::size_t length) {
    const std::uint8_t* bytes = nullptr;
    long n = disk.read(offset, length, &bytes);
    EXPECT_GE(n, 0) << offset;
    return n > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(n))
                 : std::string();
  }

  TemporaryFolder dir_;
  std::string plain_;
  std::string image_;
  int fd_ = -1;
  ImageKeys keys_;
};

TEST_F(PlainDiskTest, ReadsOfAnySpanAreThePlainBytes) {
  PlainDisk disk(fd_, kDiskSize, true);
  ASSERT_TRUE(disk.setKeys(keys_));
  const Span spans[] = {
      {0, 4096},
      {512, 512},
      {4000, 200},
      {0, PlainDisk::kMaxRequest},
      {100, PlainDisk::kMaxRequest},
      {kDiskSize - 4096, 8192},
      {kDiskSize - 1, 1},
      {2 * 1024 * 1024 + 7, PlainDisk::kMaxRequest - 7},
  };
  for (const Span& span : spans) {
    std::string expected = plain_.substr(span.offset, span.length);
    EXPECT_TRUE(Read(disk, span.offset, span.length) == expected)
        << span.offset << "+" << span.length;
  }
  EXPECT_EQ(Read(disk, kDiskSize, 4096), "");
  EXPECT_EQ(Read(disk, ~std::uint64_t{0} - 10, 4096), "");
  // A longer request is cut to the largest one.
  EXPECT_EQ(Read(disk, 0, 2 * PlainDisk::kMaxRequest).size(), PlainDisk::kMaxRequest);
}

TEST_F(PlainDiskTest, WritesMergeIntoTheirChunksAndReachTheImage) {
  {
    PlainDisk disk(fd_, kDiskSize, true);
    ASSERT_TRUE(disk.setKeys(keys_));
    const Span spans[] = {
        {0, 4096},
        {512, 512},
        {4000, 200},
        {8192 + 100, PlainDisk::kMaxRequest},
        {kDiskSize - 1000, 1000},
        {kDiskSize - 6000, 5000},
    };
    unsigned seed = 10;
    for (const Span& span : spans) {
      std::string bytes = Pattern(span.length, ++seed);
      ASSERT_EQ(disk.write(span.offset, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                           bytes.size()),
                static_cast<long>(bytes.size()));
      plain_.replace(span.offset, span.length, bytes);
    }
    std::string tail = Pattern(100, 99);
    EXPECT_EQ(
        disk.write(kDiskSize - 50, reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()),
        50)
        << "a write past the end is cut";
    plain_.replace(kDiskSize - 50, 50, tail.substr(0, 50));
    EXPECT_EQ(
        disk.write(kDiskSize, reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()),
        -ENOSPC);
    EXPECT_EQ(disk.sync(), 0);
    EXPECT_TRUE(Read(disk, 0, PlainDisk::kMaxRequest) == plain_.substr(0, PlainDisk::kMaxRequest));
  }
  // The image read afresh: a valid header, the written bytes, the last chunk's tail still zero.
  std::string image = ReadFile(image_);
  EncryptedImageHeader header;
  ASSERT_EQ(encimg_parse_header(reinterpret_cast<const std::uint8_t*>(image.data()),
                                kEncryptedHeaderSize, image.size(), &header),
            ImageKind::Encrypted);
  std::uint64_t chunks = encimg_chunk_count(kDiskSize);
  std::string decrypted(chunks * kEncryptedChunkSize, '\0');
  ChunkCipher cipher;
  ASSERT_TRUE(cipher.setKeys(keys_));
  ASSERT_TRUE(cipher.decrypt(
      0, chunks, reinterpret_cast<const std::uint8_t*>(image.data() + kEncryptedHeaderSize),
      reinterpret_cast<std::uint8_t*>(decrypted.data())));
  EXPECT_TRUE(decrypted.substr(0, kDiskSize) == plain_);
  EXPECT_EQ(decrypted.find_first_not_of('\0', kDiskSize), std::string::npos);
}

TEST_F(PlainDiskTest, AReadOnlyImageRefusesWritesAndAShortOneFailsReads) {
  PlainDisk disk(fd_, kDiskSize, false);
  ASSERT_TRUE(disk.setKeys(keys_));
  std::uint8_t byte = 1;
  EXPECT_EQ(disk.write(0, &byte, 1), -EROFS);
  // Cut under the disk's feet: the chunks past the end cannot be read.
  ASSERT_EQ(ftruncate(fd_, 4096 + 4096), 0);
  const std::uint8_t* bytes = nullptr;
  EXPECT_EQ(disk.read(0, 4096, &bytes), 4096);
  EXPECT_EQ(disk.read(0, PlainDisk::kMaxRequest, &bytes), -EIO);
}

// The image mapped for reads shrinks and grows again under them (another process truncating
// it): each read is whole or fails with EIO, and the process lives on (no SIGBUS).
TEST_F(PlainDiskTest, AnImageShrinkingUnderReadsFailsThemWithoutKillingTheProcess) {
  PlainDisk disk(fd_, kDiskSize, false);
  ASSERT_TRUE(disk.setKeys(keys_));
  off_t full = lseek(fd_, 0, SEEK_END);
  std::atomic<bool> stop{false};
  std::thread cutter([&] {
    while (!stop) {
      if (ftruncate(fd_, 4096 + 4096) != 0 || ftruncate(fd_, full) != 0) break;
    }
  });
  int whole = 0;
  int failed = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::uint8_t* bytes = nullptr;
    long n = disk.read(4096, PlainDisk::kMaxRequest, &bytes);
    if (n == static_cast<long>(PlainDisk::kMaxRequest)) {
      ++whole;
    } else {
      EXPECT_EQ(n, -EIO);
      ++failed;
    }
  }
  stop = true;
  cutter.join();
  EXPECT_EQ(whole + failed, 3000);
}

}  // namespace
