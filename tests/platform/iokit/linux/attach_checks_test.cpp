// What the attach call refuses before it asks for a loop device: the record, the request and
// the image. None of these needs root; the control descriptor is /dev/null, which would fail
// any allocation that a faulty check let through with kIOReturnNoResources.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/iokit.h"
#include "platform/iokit/linux/attach_image.h"
#include "tests/platform/iokit/linux/attach_request.h"
#include "tests/platform/iokit/linux/encrypted_images.h"
#include "tests/platform/iokit/linux/test_support.h"
#include "tests/support/files.h"

namespace {

const std::string kIdentifier = "6F1C2A9E-0D43-4B7A-8E51-3C9F0A2B7D64";

class AttachChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    loopdev_init(&cxt_);
    cxt_.controlFd = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(cxt_.controlFd, 0);
    image_ = dir_ / "disk.img";
    ASSERT_TRUE(MakeBlankImage(image_, "1M"));
  }
  void TearDown() override { loopdev_deinit(&cxt_); }

  IOReturn Call(const id& request) {
    Prepare(&call_, request);
    return loopdev_attach_call(&cxt_, call_.record, sizeof call_.record, call_.output,
                               &call_.outputSize);
  }

  TemporaryFolder dir_;
  std::string image_;
  LoopContext cxt_;
  AttachCall call_;
};

TEST_F(AttachChecks, MalformedRecordsAreBadArguments) {
  struct Case {
    const char* name;
    int byte;  // -1: leave the record
    std::uint8_t value;
    std::size_t recordSize;
    std::size_t outputSize;
  };
  const Case cases[] = {
      {"short record", -1, 0, 255, 4},
      {"long record", -1, 0, 257, 4},
      {"no room for the output", -1, 0, 256, 3},
      {"tag", 0, 0xEE, 256, 4},
      {"tag's second word", 4, 2, 256, 4},
      {"no address", 8, 0, 256, 4},  // with the other address bytes cleared below
      {"no length", 16, 0, 256, 4},
      {"huge length", 19, 0x40, 256, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AttachCall call;
    Prepare(&call, MakeRequest(kIdentifier, image_));
    if (c.byte == 8 || c.byte == 16) {
      std::memset(call.record + c.byte, 0, 8);
    } else if (c.byte >= 0) {
      call.record[c.byte] = c.value;
    }
    std::uint8_t record[300] = {};
    std::memcpy(record, call.record, sizeof call.record);
    call.outputSize = c.outputSize;
    EXPECT_EQ(loopdev_attach_call(&cxt_, record, c.recordSize, call.output, &call.outputSize),
              kIOReturnBadArgument);
  }
}

TEST_F(AttachChecks, RequestsThatAreNoAttachRequestAreBadArguments) {
  std::string bad[] = {
      "",
      "not xml at all",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>image-path</key>",
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    AttachCall call;
    call.request.assign(text.begin(), text.end());
    call.request.push_back(' ');  // a length of at least one byte
    std::uint8_t* r = call.record;
    std::uint64_t tag = 0x00000001BEEFFEEDull;
    std::uint64_t address = reinterpret_cast<std::uintptr_t>(call.request.data());
    std::uint64_t length = call.request.size();
    for (int i = 0; i < 8; ++i) {
      r[i] = static_cast<std::uint8_t>(tag >> (8 * i));
      r[8 + i] = static_cast<std::uint8_t>(address >> (8 * i));
      r[16 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    }
    EXPECT_EQ(loopdev_attach_call(&cxt_, call.record, 256, call.output, &call.outputSize),
              kIOReturnBadArgument);
  }
}

// An encrypted attach is checked before anything starts: the keys' sizes, the image's header,
// the key check; and an encrypted image is never attached as a plain one.
TEST_F(AttachChecks, EncryptedAttachesAreCheckedFirst) {
  const std::string keys =
      "00112233445566778899aabbccddeeff"
      "0123456789abcdef0123456789abcdef01234567";
  std::string encrypted = dir_ / "disk.enc";
  ASSERT_TRUE(WriteEncryptedImage(encrypted, std::string(8192, 'x'), keys));
  std::string image = ReadFile(encrypted);
  std::string truncated = dir_.write("truncated.enc", image.substr(0, image.size() - 1));
  std::string magic = image;
  magic[7] = '2';
  std::string otherMagic = dir_.write("magic.enc", magic);

  auto secrets = [](std::size_t encryptionSize, std::size_t hmacSize, std::uint8_t flip = 0) {
    std::string bytes =
        "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"
        "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67";
    bytes.resize(40, '\0');
    std::string encryption = bytes.substr(0, encryptionSize);
    std::string hmac = bytes.substr(16, hmacSize);
    if (flip == 1) encryption[0] ^= 1;
    if (flip == 2) hmac[19] ^= 1;
    auto dictionary = NSMutableDictionary::dictionary();
    dictionary->setObject(NSData::dataWithBytes(encryption.data(), encryption.size()),
                          "encryption-key");
    dictionary->setObject(NSData::dataWithBytes(hmac.data(), hmac.size()), "hmacsha1-key");
    return Ref<NSDictionary>(dictionary);
  };
  auto onlyEncryptionKey = NSDictionary::dictionaryWithObject(
      NSData::dataWithBytes("0123456789abcdef", 16), NSString::string("encryption-key"));
  struct Case {
    const char* name;
    std::string image;
    id encryptedFlag;  // null: not set
    id imageSecrets;   // null: not set
    IOReturn expected;
  } cases[] = {
      {"no secrets", encrypted, NSNumber::numberWithBool(true), nullptr, kIOReturnBadArgument},
      {"the encryption key alone", encrypted, NSString::string("YES"), onlyEncryptionKey,
       kIOReturnBadArgument},
      {"a short encryption key", encrypted, NSNumber::numberWithLongLong(1), secrets(15, 20),
       kIOReturnBadArgument},
      {"a long HMAC key", encrypted, NSString::string("true"), secrets(16, 21),
       kIOReturnBadArgument},
      {"a plain image", image_, NSNumber::numberWithBool(true), secrets(16, 20),
       kIOReturnBadArgument},
      {"another magic", otherMagic, NSNumber::numberWithBool(true), secrets(16, 20),
       kIOReturnBadArgument},
      {"a truncated image", truncated, NSNumber::numberWithBool(true), secrets(16, 20),
       kIOReturnBadArgument},
      {"a wrong encryption key", encrypted, NSNumber::numberWithBool(true), secrets(16, 20, 1),
       kIOReturnNotPermitted},
      {"a wrong HMAC key", encrypted, NSNumber::numberWithBool(true), secrets(16, 20, 2),
       kIOReturnNotPermitted},
      {"no encryption", encrypted, nullptr, nullptr, kIOReturnNotPermitted},
      {"encryption off", encrypted, NSNumber::numberWithBool(false), secrets(16, 20),
       kIOReturnNotPermitted},
      {"no encryption on a truncated image", truncated, nullptr, nullptr, kIOReturnNotPermitted},
      // Past every check, the allocation meets /dev/null.
      {"another magic, attached plain", otherMagic, nullptr, nullptr, kIOReturnNoResources},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = MakeRequest(kIdentifier, c.image);
    if (c.encryptedFlag) request->setObject(c.encryptedFlag, "image-encrypted");
    if (c.imageSecrets) request->setObject(c.imageSecrets, "image-secrets");
    EXPECT_EQ(Call(request), c.expected);
  }
}

TEST_F(AttachChecks, ImageLocations) {
  std::string spaced = dir_ / "a b.img";
  ASSERT_TRUE(MakeBlankImage(spaced, "1M"));
  ASSERT_TRUE(MakeBlankImage(dir_ / "\xff.img", "1M"));
  mkfifo((dir_ / "fifo").c_str(), 0600);
  mkdir((dir_ / "folder").c_str(), 0700);
  struct Case {
    std::string path;
    IOReturn expected;
  };
  // An image that passes every check reaches the allocation, which /dev/null refuses.
  const Case cases[] = {
      {image_, kIOReturnNoResources},
      {"file://" + image_, kIOReturnNoResources},
      {"file://localhost" + image_, kIOReturnNoResources},
      {"file://LocalHost" + image_, kIOReturnNoResources},
      {"file://" + dir_.path() + "/%FF.img", kIOReturnNoResources},
      {"file://" + dir_.path() + "/%FE.img", kIOReturnNotFound},
      {"a/b:c.img", kIOReturnNotFound},
      {"file://" + dir_.path() + "/a%20b.img", kIOReturnNoResources},
      {"http://images.invalid/disk.img", kIOReturnUnsupported},
      {"https://images.invalid/disk.img", kIOReturnUnsupported},
      {"FILE://" + image_, kIOReturnUnsupported},
      {"File://" + image_, kIOReturnUnsupported},
      {"file://elsewhere" + image_, kIOReturnUnsupported},
      {"file:relative.img", kIOReturnBadArgument},
      {"file://" + image_ + "%00", kIOReturnBadArgument},
      {dir_ / "missing.img", kIOReturnNotFound},
      {"file://" + dir_.path() + "/missing.img", kIOReturnNotFound},
      {image_ + "/below", kIOReturnNotFound},
      {dir_ / "folder", kIOReturnBadArgument},
      {dir_ / "fifo", kIOReturnBadArgument},
      {"/dev/null", kIOReturnBadArgument},
      {std::string(5000, 'x'), kIOReturnBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 200));
    auto request = MakeRequest(kIdentifier, c.path);
    request->removeObjectForKey("backingstore-id");
    EXPECT_EQ(Call(request), c.expected);
  }
}

TEST_F(AttachChecks, ImagePathMustBeDataWithoutNul) {
  auto request = MakeRequest(kIdentifier, image_);
  request->setObject(NSString::string(image_), "image-path");
  EXPECT_EQ(Call(request), kIOReturnBadArgument);
  request->removeObjectForKey("image-path");
  EXPECT_EQ(Call(request), kIOReturnBadArgument);
  std::string withNul = image_ + std::string(1, '\0') + "x";
  request->setObject(NSData::dataWithBytes(withNul.data(), withNul.size()), "image-path");
  EXPECT_EQ(Call(request), kIOReturnBadArgument);
}

TEST_F(AttachChecks, IdentifierMustFitTheLoopDevicesName) {
  auto request = MakeRequest(kIdentifier, image_);
  request->removeObjectForKey("vorn-unique-identifier");
  EXPECT_EQ(Call(request), kIOReturnBadArgument);
  request->setObject(NSNumber::numberWithLongLong(7), "vorn-unique-identifier");
  EXPECT_EQ(Call(request), kIOReturnBadArgument);
  request->setObject(NSString::string(""), "vorn-unique-identifier");
  EXPECT_EQ(Call(request), kIOReturnBadArgument);
  // "vorn:" and 58 bytes fill the 63 the driver keeps; one more would be cut.
  request->setObject(NSString::string(std::string(59, 'A')), "vorn-unique-identifier");
  EXPECT_EQ(Call(request), kIOReturnBadArgument);
  request->setObject(NSString::string(std::string(58, 'A')), "vorn-unique-identifier");
  EXPECT_EQ(Call(request), kIOReturnNoResources);
}

TEST_F(AttachChecks, BackingStoreMustNameTheOpenedFile) {
  std::string other = dir_ / "other.img";
  ASSERT_TRUE(MakeBlankImage(other, "1M"));
  std::string own = FileIdentifier(image_);
  struct stat st;
  ASSERT_EQ(stat(image_.c_str(), &st), 0);
  std::string device = std::to_string(static_cast<IOReturn>(st.st_dev));
  std::string inode = std::to_string(static_cast<unsigned long long>(st.st_ino));
  struct Case {
    id value;
    IOReturn expected;
  };
  const Case cases[] = {
      {BackingStore(own), kIOReturnNoResources},
      {BackingStore(FileIdentifier(other)), kIOReturnNotPermitted},
      {BackingStore("d" + device + ":i" + std::to_string(st.st_ino + 1)), kIOReturnNotPermitted},
      {BackingStore("d" + std::to_string(static_cast<IOReturn>(st.st_dev) + 1) + ":i" + inode),
       kIOReturnNotPermitted},
      {BackingStore("d" + device + ":i" + inode + "x"), kIOReturnBadArgument},
      {BackingStore("d" + device + "i" + inode), kIOReturnBadArgument},
      {BackingStore("D" + device + ":i" + inode), kIOReturnBadArgument},
      {BackingStore("d:i" + inode), kIOReturnBadArgument},
      {BackingStore("d" + device + ":i"), kIOReturnBadArgument},
      {BackingStore("d99999999999:i" + inode), kIOReturnBadArgument},
      {NSString::string(own), kIOReturnBadArgument},
      {NSDictionary::dictionaryWithObject(NSString::string(own),
                                          NSString::string("writeable-components")),
       kIOReturnBadArgument},
      {NSDictionary::dictionaryWithObject(
           NSArray::arrayWithObjects({NSString::string(own), NSString::string(own)}),
           NSString::string("writeable-components")),
       kIOReturnBadArgument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(description(c.value));
    auto request = MakeRequest(kIdentifier, image_);
    request->setObject(c.value, "backingstore-id");
    EXPECT_EQ(Call(request), c.expected);
  }
}

TEST_F(AttachChecks, UnreadableImageIsNotPermitted) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  chmod(image_.c_str(), 0);
  EXPECT_EQ(Call(MakeRequest(kIdentifier, image_)), kIOReturnNotPermitted);
}

TEST_F(AttachChecks, NoControlIsNotOpen) {
  close(cxt_.controlFd);
  cxt_.controlFd = -1;
  EXPECT_EQ(Call(MakeRequest(kIdentifier, image_)), kIOReturnNotOpen);
}

}  // namespace
