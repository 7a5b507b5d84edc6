// Encrypted disk images: a header of 4096 bytes, then the plain disk in chunks of 4096 bytes,
// each encrypted with AES-128-CBC under the encryption key, its initialization vector made from
// the chunk's number with HMAC-SHA1 under the HMAC key. Numbers in the header are big-endian.
//
// This library reads and writes the header, does the chunk arithmetic and encrypts and decrypts
// chunks. It never prints. Keys live in LockedKeys: a page of their own, locked in memory, kept
// out of core dumps and wiped when released.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr std::size_t kEncryptedHeaderSize = 4096;
constexpr std::size_t kEncryptedChunkSize = 4096;
// The plain disk's size: a multiple of 512, greater than 0, at most this. 2^44 bytes are 2^32
// chunks, so that every chunk number fits the 4 bytes its initialization vector is made of.
constexpr std::uint64_t kEncryptedDiskSizeMax = std::uint64_t{1} << 44;
constexpr std::size_t kEncryptedSectorSize = 512;

constexpr std::size_t kEncryptionKeySize = 16;
constexpr std::size_t kHmacKeySize = 20;
constexpr std::size_t kKeyCheckSize = 20;
// The two keys as text: the encryption key's 32 hexadecimal digits, then the HMAC key's 40.
constexpr std::size_t kImageKeysHexLength = 2 * (kEncryptionKeySize + kHmacKeySize);

struct ImageKeys {
  std::uint8_t encryption[kEncryptionKeySize];
  std::uint8_t hmac[kHmacKeySize];
};

// One ImageKeys in an anonymous page of its own, locked (mlock), left out of core dumps and
// wiped before it is unmapped. valid() is false when the page could not be had or locked.
class LockedKeys {
 public:
  LockedKeys();
  ~LockedKeys();
  LockedKeys(const LockedKeys&) = delete;
  LockedKeys& operator=(const LockedKeys&) = delete;

  bool valid() const { return keys_ != nullptr; }
  ImageKeys& keys() { return *keys_; }
  const ImageKeys& keys() const { return *keys_; }
  // Zeroes the keys; the page stays.
  void wipe();

 private:
  ImageKeys* keys_ = nullptr;
};

// Initializes libcrypto without reading a configuration file (OPENSSL_CONF or the default one
// could load a module or change which implementations are used). The chunk cipher calls it
// before it sets up its contexts; the key check uses only libcrypto's one-block AES and SHA-1,
// which read no configuration. False when libcrypto cannot be initialized.
bool encimg_crypto_init();

// ---------------------------------------------------------------------------------------------
// The header

enum class ImageKind {
  Plain,      // the bytes do not begin with the magic
  Malformed,  // they do, but a field is wrong, or the file is too short for its chunks
  Encrypted,  // a valid header, and the file holds every chunk
};

struct EncryptedImageHeader {
  std::uint64_t diskSize = 0;
  std::uint8_t keyCheck[kKeyCheckSize] = {};
};

// Looks at the first `size` bytes of an image whose file is `fileSize` bytes long (fewer than
// kEncryptedHeaderSize bytes for a short file). The header is filled only for Encrypted.
ImageKind encimg_parse_header(const std::uint8_t* bytes, std::size_t size, std::uint64_t fileSize,
                              EncryptedImageHeader* header);
// The 4096 bytes of the header of a disk of diskSize bytes (a valid size) with the key check.
void encimg_write_header(std::uint64_t diskSize, const std::uint8_t keyCheck[kKeyCheckSize],
                         std::uint8_t out[kEncryptedHeaderSize]);

// HMAC-SHA1 under the HMAC key of AES-128 under the encryption key of 16 zero bytes. This and
// the header functions are all a program needs to check keys; they pull in no more of libcrypto.
bool encimg_key_check(const ImageKeys& keys, std::uint8_t out[kKeyCheckSize]);
// Whether the keys make the header's key check, compared in constant time. False also when
// the check cannot be computed.
bool encimg_keys_match(const EncryptedImageHeader& header, const ImageKeys& keys);

// ---------------------------------------------------------------------------------------------
// Chunk arithmetic. Sizes are those of valid headers (at most kEncryptedDiskSizeMax); nothing
// here can overflow for any offset or length.

// True for a size a header may carry.
bool encimg_valid_disk_size(std::uint64_t diskSize);
// ceil(diskSize / 4096).
std::uint64_t encimg_chunk_count(std::uint64_t diskSize);
// The smallest file that holds a valid size's header and chunks: 4096 + 4096 * chunk count.
std::uint64_t encimg_file_size(std::uint64_t diskSize);
// Where chunk n begins in the file.
std::uint64_t encimg_chunk_offset(std::uint64_t chunk);

// A request for `length` plain bytes at `offset`, cut to the disk: the bytes it covers and the
// whole chunks that hold them.
struct ChunkSpan {
  std::uint64_t offset = 0;      // the request's offset
  std::uint64_t length = 0;      // its length, cut to the end of the disk; 0 at or past it
  std::uint64_t firstChunk = 0;  // the chunk that holds byte `offset`
  std::uint64_t chunkCount = 0;  // the chunks that hold [offset, offset + length); 0 for none
  std::uint64_t skip = 0;        // offset - 4096 * firstChunk
};
ChunkSpan encimg_chunk_span(std::uint64_t diskSize, std::uint64_t offset, std::uint64_t length);

// ---------------------------------------------------------------------------------------------
// Keys as text

// Exactly 72 hexadecimal digits, optionally followed by one newline. False for anything else.
bool encimg_parse_keys_hex(const char* text, std::size_t size, ImageKeys* keys);
// The 72 lower-case digits and a newline, then a NUL.
void encimg_format_keys_hex(const ImageKeys& keys, char out[kImageKeysHexLength + 2]);
// New random keys from the kernel's generator (getrandom).
bool encimg_random_keys(ImageKeys* keys);

// ---------------------------------------------------------------------------------------------
// The chunk cipher

struct evp_cipher_ctx_st;
struct HmacSha1Key;

// Encrypts and decrypts runs of whole chunks. The cipher contexts and HMAC states are set up once
// with the keys and reused for every chunk (setting up a context per chunk costs more than the
// decryption itself). Copies of the keys live inside them until the cipher is destroyed, which
// wipes them: a process that must keep them out of swap locks all its memory.
class ChunkCipher {
 public:
  ChunkCipher() = default;
  ~ChunkCipher();
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;

  // False when libcrypto cannot set up the contexts.
  bool setKeys(const ImageKeys& keys);
  // `count` chunks from chunk `first` on, 4096 bytes each, from `in` to `out`: the same buffer
  // (in place), or two that do not overlap. False when a chunk number does not fit 4 bytes, or
  // libcrypto fails.
  bool decrypt(std::uint64_t first, std::size_t count, const std::uint8_t* in, std::uint8_t* out);
  bool encrypt(std::uint64_t first, std::size_t count, const std::uint8_t* in, std::uint8_t* out);

 private:
  bool initializationVector(std::uint64_t chunk, std::uint8_t iv[16]);
  bool run(evp_cipher_ctx_st* context, const std::uint8_t iv[16], std::size_t size,
           const std::uint8_t* in, std::uint8_t* out);
  void release();

  evp_cipher_ctx_st* decryptContext_ = nullptr;
  evp_cipher_ctx_st* encryptContext_ = nullptr;
  HmacSha1Key* hmac_ = nullptr;
};
