// The encrypted-image format: the header's checks, the chunk arithmetic at its limits, the keys
// as text, and the chunk cipher against an independent implementation in both directions.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "lib/encrypted_image.h"
#include "lib/encrypted_image/hmac_sha1.h"
#include "tests/support/files.h"
#include "tests/support/process.h"
#include "tests/support/sanitizers.h"

#ifndef ENCRYPTED_IMAGE_PY
#error "ENCRYPTED_IMAGE_PY names the independent implementation"
#endif

namespace {

// Keys whose digits say which is which.
constexpr const char* kKeysHex =
    "000102030405060708090a0b0c0d0e0f"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3";

// The digits give encryption bytes 00 to 0f and HMAC bytes a0 to b3. EXPECT_TRUE is used because
// the ASSERT macros return void and cannot stand in a function that returns a value.
ImageKeys TestKeys() {
  ImageKeys keys;
  EXPECT_TRUE(encimg_parse_keys_hex(kKeysHex, std::strlen(kKeysHex), &keys));
  return keys;
}

// The header carries a key check computed from TestKeys, so it both parses and matches those keys.
// Tests that need a bad header start from this one and change a single field, which leaves one
// cause for the refusal.
std::vector<std::uint8_t> ValidHeader(std::uint64_t diskSize) {
  std::uint8_t check[kKeyCheckSize];
  EXPECT_TRUE(encimg_key_check(TestKeys(), check));
  std::vector<std::uint8_t> header(kEncryptedHeaderSize);
  encimg_write_header(diskSize, check, header.data());
  return header;
}

// Stores value big-endian: byte i gets the value shifted right by 8 * (width - 1 - i), so 8192 in
// eight bytes ends in 20 00. Nothing checks the range; the caller keeps offset + width within the
// vector.
void PutBE(std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width,
           std::uint64_t value) {
  for (std::size_t i = 0; i < width; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// The standard fixes the sequence mt19937 gives for a seed, so a failing run repeats with the same
// bytes. Each draw supplies one byte, its low eight bits.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// An image made by this library: header, then every chunk, the last one's tail zero.
std::string EncryptWithLibrary(const std::string& plain) {
  // Rounds up to whole 512-byte sectors: 513 becomes 1024, while 512 stays 512.
  std::uint64_t size = (plain.size() + 511) / 512 * 512;
  std::vector<std::uint8_t> header = ValidHeader(size);
  std::string padded = plain;
  // The cipher takes whole chunks, so the plain text is filled up to the end of its last one: 6144
  // bytes become two chunks, 8192 bytes.
  padded.resize(encimg_chunk_count(size) * kEncryptedChunkSize, '\0');
  std::string image(encimg_file_size(size), '\0');
  std::memcpy(image.data(), header.data(), header.size());
  ChunkCipher cipher;
  EXPECT_TRUE(cipher.setKeys(TestKeys()));
  // Chunk 0 is the first one after the header; the header itself has no chunk number.
  EXPECT_TRUE(cipher.encrypt(0, encimg_chunk_count(size),
                             reinterpret_cast<const std::uint8_t*>(padded.data()),
                             reinterpret_cast<std::uint8_t*>(image.data() + kEncryptedHeaderSize)));
  return image;
}

TEST(EncryptedImageHeader, ValidHeaderParsesWithItsSizeAndKeyCheck) {
  for (std::uint64_t size :
       {std::uint64_t{512}, std::uint64_t{4096}, std::uint64_t{5 * 512}, kEncryptedDiskSizeMax}) {
    std::vector<std::uint8_t> header = ValidHeader(size);
    EncryptedImageHeader parsed;
    // The file size passed is exactly what the disk size needs, the smallest that is accepted; one
    // byte less is refused in the next test.
    ASSERT_EQ(encimg_parse_header(header.data(), header.size(), encimg_file_size(size), &parsed),
              ImageKind::Encrypted)
        << size;
    EXPECT_EQ(parsed.diskSize, size);
    EXPECT_TRUE(encimg_keys_match(parsed, TestKeys()));
  }
  // A file is the 4096-byte header plus whole chunks. The largest disk is a multiple of 4096
  // already and adds just its own size, while 512 bytes still take a full chunk: 4096 + 4096 =
  // 8192.
  EXPECT_EQ(encimg_file_size(kEncryptedDiskSizeMax), 4096 + kEncryptedDiskSizeMax);
  EXPECT_EQ(encimg_file_size(512), 8192u);
}

TEST(EncryptedImageHeader, EveryWrongFieldIsMalformed) {
  // Each row overwrites one field, given by its byte offset and width, in a header that is
  // otherwise valid.
  struct Case {
    const char* name;
    std::size_t offset;
    std::size_t width;
    std::uint64_t value;
  } cases[] = {
      {"version 0", 8, 4, 0},
      {"version 2", 8, 4, 2},
      {"chunk size 512", 12, 4, 512},
      {"size 0", 16, 8, 0},
      {"size not a multiple of 512", 16, 8, 4096 + 1},
      {"size past 2^44", 16, 8, kEncryptedDiskSizeMax + 512},
      {"size near 2^64", 16, 8, ~std::uint64_t{0} - 511},
      {"offset 8192", 24, 8, 8192},
      {"offset 0", 24, 8, 0},
      {"byte 52 not zero", 52, 1, 1},
      {"byte 4095 not zero", 4095, 1, 0x80},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> header = ValidHeader(8192);
    PutBE(header, c.offset, c.width, c.value);
    // The claimed file size of 2^50 is more than a disk of 2^44 + 512 needs, so that row must be
    // refused for the disk size limit and not for a short file. The row near 2^64 is a multiple of
    // 512 and would wrap to a small number if it were rounded up to a chunk. No parsed header is
    // wanted, hence the null pointer.
    EXPECT_EQ(encimg_parse_header(header.data(), header.size(), 1ull << 50, nullptr),
              ImageKind::Malformed)
        << c.name;
  }
  std::vector<std::uint8_t> header = ValidHeader(8192 + 512);
  // 8704 bytes of disk take three chunks, so the file needs 4096 + 3 * 4096 = 16384 bytes; 16383
  // is refused.
  EXPECT_EQ(encimg_parse_header(header.data(), header.size(), 4096 + 3 * 4096 - 1, nullptr),
            ImageKind::Malformed)
      << "a file one byte short of its last chunk";
  EXPECT_EQ(encimg_parse_header(header.data(), 4095, 1ull << 20, nullptr), ImageKind::Malformed)
      << "a short header";
  // Eight bytes hold the whole magic, which is enough to make this a broken encrypted image rather
  // than a plain one.
  EXPECT_EQ(encimg_parse_header(header.data(), 8, 8, nullptr), ImageKind::Malformed)
      << "the magic alone";
}

TEST(EncryptedImageHeader, WithoutTheMagicAnImageIsPlain) {
  std::vector<std::uint8_t> header = ValidHeader(8192);
  // This is the last byte of the magic. The rest of the header stays valid, so the magic alone
  // decides between Plain and Malformed.
  header[7] = '2';
  EXPECT_EQ(encimg_parse_header(header.data(), header.size(), 1ull << 20, nullptr),
            ImageKind::Plain);
  // Seven bytes cannot hold the magic, so even a matching beginning counts as plain, and so does
  // an empty input.
  EXPECT_EQ(encimg_parse_header(header.data(), 7, 7, nullptr), ImageKind::Plain);
  EXPECT_EQ(encimg_parse_header(header.data(), 0, 0, nullptr), ImageKind::Plain);
}

TEST(EncryptedImageHeader, EachWrongKeyFailsTheKeyCheck) {
  std::vector<std::uint8_t> bytes = ValidHeader(8192);
  EncryptedImageHeader header;
  ASSERT_EQ(encimg_parse_header(bytes.data(), bytes.size(), 1ull << 20, &header),
            ImageKind::Encrypted);
  ImageKeys wrongEncryption = TestKeys();
  // One bit is flipped in the last byte of one key and, below, in the first byte of the other. The
  // key check therefore has to depend on both keys, since either change alone must make it fail.
  wrongEncryption.encryption[15] ^= 1;
  ImageKeys wrongHmac = TestKeys();
  wrongHmac.hmac[0] ^= 0x80;
  EXPECT_FALSE(encimg_keys_match(header, wrongEncryption));
  EXPECT_FALSE(encimg_keys_match(header, wrongHmac));
  EXPECT_TRUE(encimg_keys_match(header, TestKeys()));
}

TEST(EncryptedImageChunks, SpansAreCutToTheDiskWithoutWrapping) {
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  struct Case {
    const char* name;
    std::uint64_t diskSize, offset, length;
    // For offset 4000 and length 200, bytes 4000 to 4199 touch chunks 0 and 1: firstChunk is 0,
    // chunkCount is 2, and skip is 4000, the distance from the start of the first chunk to the
    // offset.
    ChunkSpan expected;
  } cases[] = {
      {"one whole chunk", 8192, 4096, 4096, {4096, 4096, 1, 1, 0}},
      {"a sector inside a chunk", 8192, 512, 512, {512, 512, 0, 1, 512}},
      {"across two chunks", 8192, 4000, 200, {4000, 200, 0, 2, 4000}},
      {"cut at the end", 8192 + 512, 8192, 4096, {8192, 512, 2, 1, 0}},
      {"at the end", 8192, 8192, 1, {8192, 0, 0, 0, 0}},
      {"empty", 8192, 0, 0, {0, 0, 0, 0, 0}},
      {"length near 2^64", 8192, 4096, kMax, {4096, 4096, 1, 1, 0}},
      {"offset near 2^64", 8192, kMax - 10, 100, {kMax - 10, 0, 0, 0, 0}},
      {"the last byte of the largest disk",
       kEncryptedDiskSizeMax,
       kEncryptedDiskSizeMax - 1,
       kMax,
       {kEncryptedDiskSizeMax - 1, 1, (kEncryptedDiskSizeMax >> 12) - 1, 1, 4095}},
  };
  for (const Case& c : cases) {
    // Offset plus length can wrap: 4096 + (2^64 - 1) comes to 4095. The length must instead be cut
    // to what the disk has left, here 8192 - 4096 = 4096. An offset at or past the end keeps its
    // value and gets zero for everything else.
    ChunkSpan span = encimg_chunk_span(c.diskSize, c.offset, c.length);
    EXPECT_EQ(span.offset, c.expected.offset) << c.name;
    EXPECT_EQ(span.length, c.expected.length) << c.name;
    EXPECT_EQ(span.firstChunk, c.expected.firstChunk) << c.name;
    EXPECT_EQ(span.chunkCount, c.expected.chunkCount) << c.name;
    EXPECT_EQ(span.skip, c.expected.skip) << c.name;
  }
  // 2^44 / 2^12 = 2^32 chunks, so the last chunk's number is 0xffffffff, the largest that fits
  // four bytes.
  EXPECT_EQ(encimg_chunk_count(kEncryptedDiskSizeMax), std::uint64_t{1} << 32);
}

TEST(EncryptedImageChunks, ChunkNumbersPastFourBytesAreRefused) {
  ChunkCipher cipher;
  ASSERT_TRUE(cipher.setKeys(TestKeys()));
  std::vector<std::uint8_t> in(2 * kEncryptedChunkSize), out(in.size());
  EXPECT_TRUE(cipher.decrypt(0xffffffffu, 1, in.data(), out.data()));
  // The whole run must fit, not just its start: the second chunk here would have number 2^32.
  EXPECT_FALSE(cipher.decrypt(0xffffffffu, 2, in.data(), out.data()));
  // Start plus count wraps to 0 here, so a check of the sum alone would let this run through.
  EXPECT_FALSE(cipher.encrypt(~std::uint64_t{0}, 1, in.data(), out.data()));
}

// The prepared HMAC pads a short message's blocks itself; libcrypto's own HMAC is the check, on
// both sides of the longest message that fits one block (55 bytes) and for keys of any length.
TEST(EncryptedImageHmac, ItMatchesLibcryptoForEveryMessageLength) {
  std::vector<std::uint8_t> data(130);
  // Since 7 is odd, these 130 bytes are all different, and a shifted or swapped byte changes the
  // digest. The same buffer supplies the key, from offset 3.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  // 64 bytes is SHA-1's block size and so the longest key that HMAC uses without hashing it first.
  for (std::size_t keySize : {std::size_t{1}, kHmacKeySize, std::size_t{64}}) {
    HmacSha1Key prepared;
    hmac_sha1_prepare(data.data() + 3, keySize, &prepared);
    // At 55 bytes the 0x80 byte and the eight-byte length exactly fill a 64-byte block; at 56 they
    // spill into another. Going on to 130 passes the same edge at 119 and 120 and the end of the
    // second block at 128.
    for (std::size_t size = 0; size <= data.size(); ++size) {
      std::uint8_t ours[SHA_DIGEST_LENGTH];
      unsigned char theirs[EVP_MAX_MD_SIZE];
      unsigned int theirSize = 0;
      // One prepared key serves all the lengths, so hashing a message must leave it unchanged. It
      // is wiped only after the loop.
      hmac_sha1(prepared, data.data(), size, ours);
      ASSERT_NE(HMAC(EVP_sha1(), data.data() + 3, static_cast<int>(keySize), data.data(), size,
                     theirs, &theirSize),
                nullptr);
      ASSERT_EQ(theirSize, sizeof ours);
      EXPECT_EQ(std::memcmp(ours, theirs, sizeof ours), 0)
          << "key " << keySize << ", message " << size;
    }
    hmac_sha1_wipe(&prepared);
  }
}

TEST(EncryptedImageKeys, TextIsExactlySeventyTwoDigitsAndOneNewlineAtMost) {
  std::string good = kKeysHex;
  // The rows with a wrong character keep the length at 72, so the character itself must be
  // refused, whether it stands first or in the HMAC key's last byte. Upper-case digits are
  // accepted.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {good, true},
      {good + "\n", true},
      {"000102030405060708090A0B0C0D0E0F" + good.substr(32), true},
      {good + "\n\n", false},
      {good + " ", false},
      {good + "\r\n", false},
      {good.substr(0, 71), false},
      {good + "0", false},
      {"g" + good.substr(1), false},
      {good.substr(0, 70) + "x3", false},
      {" " + good.substr(1), false},
      {"", false},
  };
  for (const Case& c : cases) {
    ImageKeys keys;
    EXPECT_EQ(encimg_parse_keys_hex(c.text.data(), c.text.size(), &keys), c.ok) << c.text;
  }
  ImageKeys keys = TestKeys();
  EXPECT_EQ(keys.encryption[15], 0x0f);
  EXPECT_EQ(keys.hmac[0], 0xa0);
  EXPECT_EQ(keys.hmac[19], 0xb3);
  // Room for 72 digits, then the newline and the ending NUL, which are the + 2.
  char text[kImageKeysHexLength + 2];
  encimg_format_keys_hex(keys, text);
  EXPECT_EQ(std::string(text), good + "\n");
}

TEST(EncryptedImageKeys, LockedKeysAreLockedAndWiped) {
  LockedKeys locked;
  ASSERT_TRUE(locked.valid());
  // Filling in random keys first makes the later comparison with zero depend on wipe and not on
  // fresh memory.
  ASSERT_TRUE(encimg_random_keys(&locked.keys()));
  std::string status = ReadFile("/proc/self/status");
  std::size_t at = status.find("VmLck:");
  ASSERT_NE(at, std::string::npos);
  if (!kSanitizersIgnoreMlock) {
    // The six characters of "VmLck:" are skipped and stol passes over the blanks. The figure
    // covers the whole process, so it shows that some memory is locked, not which.
    EXPECT_GT(std::stol(status.substr(at + 6)), 0);
  }
  locked.wipe();
  ImageKeys zero = {};
  EXPECT_EQ(std::memcmp(&locked.keys(), &zero, sizeof zero), 0);
}

// Runs the Python implementation as a separate process and gives it the same keys in a file. Where
// Python or its cryptography module is absent, the tests are skipped rather than failed.
class EncryptedImageIndependent : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so keyFile_ is set whenever Python() is
    // called.
    if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
    ProcessResult probe = RunProcess({"/usr/bin/python3", "-c", "import cryptography"});
    if (probe.status != 0) GTEST_SKIP() << "no python3-cryptography: " << probe.err;
    keyFile_ = dir_.write("keys", std::string(kKeysHex) + "\n");
  }
  // The command is encrypt or decrypt, and in and out are paths. The caller checks the status
  // before it reads the output file.
  ProcessResult Python(const std::string& command, const std::string& in, const std::string& out) {
    return RunProcess({"/usr/bin/python3", ENCRYPTED_IMAGE_PY, command, keyFile_, in, out});
  }

  TemporaryFolder dir_;
  std::string keyFile_;
};

// Sizes: one sector, a chunk and a half (the last chunk's tail zero), several chunks.
// The last, decrypted in two halves, has more chunks in each than libcrypto decrypts in one call.
constexpr std::size_t kPlainSizes[] = {512, 4096 + 2048, 5 * 4096 + 512, 600 * 4096 + 512};

TEST_F(EncryptedImageIndependent, ItDecryptsWhatTheLibraryEncrypts) {
  for (std::size_t size : kPlainSizes) {
    std::string plain = RandomBytes(size, static_cast<unsigned>(size));
    std::string image = dir_.write("ours.img", EncryptWithLibrary(plain));
    ProcessResult result = Python("decrypt", image, dir_ / "plain");
    ASSERT_EQ(result.status, 0) << result.err;
    // EXPECT_EQ would print both strings on a failure, here up to about 2.4 MB.
    EXPECT_TRUE(ReadFile(dir_ / "plain") == plain) << size;
  }
}

TEST_F(EncryptedImageIndependent, TheLibraryDecryptsWhatItEncrypts) {
  for (std::size_t size : kPlainSizes) {
    std::string plain = RandomBytes(size, static_cast<unsigned>(size) + 1);
    std::string plainPath = dir_.write("plain", plain);
    ProcessResult result = Python("encrypt", plainPath, dir_ / "theirs.img");
    ASSERT_EQ(result.status, 0) << result.err;
    std::string image = ReadFile(dir_ / "theirs.img");
    EncryptedImageHeader header;
    ASSERT_EQ(encimg_parse_header(reinterpret_cast<const std::uint8_t*>(image.data()),
                                  kEncryptedHeaderSize, image.size(), &header),
              ImageKind::Encrypted);
    EXPECT_EQ(header.diskSize, size);
    EXPECT_TRUE(encimg_keys_match(header, TestKeys()));
    std::uint64_t chunks = encimg_chunk_count(header.diskSize);
    std::string decrypted(chunks * kEncryptedChunkSize, '\0');
    ChunkCipher cipher;
    ASSERT_TRUE(cipher.setKeys(TestKeys()));
    // In two runs, so that the second starts at a chunk other than 0.
    std::size_t half = chunks / 2;
    const auto* in = reinterpret_cast<const std::uint8_t*>(image.data() + kEncryptedHeaderSize);
    auto* out = reinterpret_cast<std::uint8_t*>(decrypted.data());
    // A disk of 512 bytes has one chunk, so half is 0 and this run is empty; it must still
    // succeed. With 601 chunks the runs are 300 and 301.
    ASSERT_TRUE(cipher.decrypt(0, half, in, out));
    ASSERT_TRUE(cipher.decrypt(half, chunks - half, in + half * kEncryptedChunkSize,
                               out + half * kEncryptedChunkSize));
    EXPECT_TRUE(decrypted.substr(0, size) == plain) << size;
    // Past the disk's size the last chunk must decrypt to zeros; npos means that no other byte was
    // found.
    EXPECT_EQ(decrypted.find_first_not_of('\0', size), std::string::npos);
    // In place, as the decryptor reads into its reply buffer.
    std::string inPlace = image.substr(kEncryptedHeaderSize, chunks * kEncryptedChunkSize);
    auto* bytes = reinterpret_cast<std::uint8_t*>(inPlace.data());
    // Input and output are the same pointer, so the cipher may not rely on the input surviving its
    // writes.
    ASSERT_TRUE(cipher.decrypt(0, chunks, bytes, bytes));
    EXPECT_TRUE(inPlace == decrypted) << size;
  }
}

}  // namespace
