// What the tool and whatever takes the disk-image driver's place agree on: the driver's class,
// its load trigger, the attach call's record and the keys of the attach request it points to.
// The tool's driver call, every backend's driver and the tests' simulated one include this.
#pragma once

#include <cstddef>
#include <cstdint>

// The driver's service class, and the property of IOResources that loads it when set to true.
inline constexpr char kDiskImageDriverClass[] = "IOHDIXController";
inline constexpr char kDiskImageDriverLoadTrigger[] = "com.obrix.ObrixDiskImageController.load";

// The attach call is selector 0 of a connection of type 0. Its record is 256 little-endian
// bytes: the tag, the address of the serialized request in the caller, its length, then
// zeros. The driver writes 4 bytes of output.
inline constexpr std::uint32_t kAttachSelector = 0;
inline constexpr std::size_t kAttachRecordSize = 256;
inline constexpr std::size_t kAttachOutputSize = 4;
inline constexpr std::uint64_t kAttachRecordTag = 0x00000001BEEFFEEDull;
inline constexpr std::size_t kAttachRecordAddressOffset = 8;
inline constexpr std::size_t kAttachRecordLengthOffset = 16;

// Keys of the attach request (an XML property list).
inline constexpr char kRequestAutoDiskMountKey[] = "autodiskmount";
inline constexpr char kRequestImageEncryptedKey[] = "image-encrypted";
inline constexpr char kRequestImageSecretsKey[] = "image-secrets";
inline constexpr char kRequestEncryptionKeyKey[] = "encryption-key";
inline constexpr char kRequestHmacKeyKey[] = "hmacsha1-key";
inline constexpr char kRequestUniqueIdentifierKey[] = "vorn-unique-identifier";
inline constexpr char kRequestImagePathKey[] = "image-path";
inline constexpr char kRequestBackingStoreKey[] = "backingstore-id";
inline constexpr char kRequestWriteableComponentsKey[] = "writeable-components";
