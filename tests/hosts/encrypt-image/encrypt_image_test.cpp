// encrypt-image as a person runs it: what it writes, checked by an independent decryption, and
// that every failure leaves the folder as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <set>
#include <string>

#include "tests/support/files.h"
#include "tests/support/process.h"

#ifndef ENCRYPT_IMAGE_EXECUTABLE
#error "ENCRYPT_IMAGE_EXECUTABLE names encrypt-image"
#endif

namespace {

// 72 hexadecimal digits, the exact length the program asks for, and no final newline, so that each
// test can add its own ending or spoil the text in one chosen way.
constexpr const char* kKeys =
    "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef01234567";
// A usage error must print exactly this line after its message, while --help only has to start
// with it.
constexpr const char* kUsage = "usage: encrypt-image --keys KEYFILE PLAIN ENCRYPTED\n";

// The generator is seeded, so the same size and seed give the same bytes on every run and a
// failure can be repeated. The cast keeps the low byte of each 32-bit number.
std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class EncryptImage : public ::testing::Test {
 protected:
  // Only runs the program and hands back status, stdout and stderr. It checks nothing itself,
  // because many tests here expect a failure.
  ProcessResult Run(const std::vector<std::string>& args,
                    const EnvironmentChanges& environment = {}) {
    std::vector<std::string> argv = {ENCRYPT_IMAGE_EXECUTABLE};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {.environment = environment});
  }
  // The plain disk as an independent implementation reads it from the image.
  std::string Decrypt(const std::string& keyFile, const std::string& image) {
    // Without Python the result is a text that equals none of the plain images, so the calling
    // test fails instead of passing with nothing decrypted.
    if (access("/usr/bin/python3", X_OK) != 0) return "(no /usr/bin/python3)";
    ProcessResult result = RunProcess(
        {"/usr/bin/python3", ENCRYPTED_IMAGE_PY, "decrypt", keyFile, image, dir_ / "decrypted"});
    // A fatal ASSERT cannot be used in a function that returns a value, so after a failed
    // decryption the read below still happens and the caller's comparison runs too.
    EXPECT_EQ(result.status, 0) << result.err;
    return ReadFile(dir_ / "decrypted");
  }

  // GoogleTest builds a new fixture for each test, so names such as "keys" and "disk.img" never
  // meet those of another test.
  TemporaryFolder dir_;
};

TEST_F(EncryptImage, NewKeysAreWrittenPrivatelyAndNeverPrinted) {
  // Past one read block, and not a multiple of 512: the size is rounded up with zeros.
  std::string plain = RandomBytes(1024 * 1024 + 1000, 1);
  std::string plainPath = dir_.write("plain.img", plain);
  ProcessResult result = Run({"--keys", dir_ / "keys", plainPath, dir_ / "disk.img"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  struct stat st;
  ASSERT_EQ(stat((dir_ / "keys").c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits and drops the file type. Exactly 0600
  // means that only the owner can read or write the keys.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string keys = ReadFile(dir_ / "keys");
  ASSERT_EQ(keys.size(), 73u);
  // The first character that is no lowercase hexadecimal digit stands at index 72, so all 72
  // before it are digits. With the size of 73, that leaves only the newline.
  EXPECT_EQ(keys.find_first_not_of("0123456789abcdef"), 72u);
  EXPECT_EQ(keys.back(), '\n');
  // The plain size is 1049576 bytes; the next multiple of 512 is 1049600, so 24 zeros are added.
  // In chunks of 4096 that is 256.25, hence the 257 below.
  std::string expected = plain + std::string(1024 * 1024 + 1024 - plain.size(), '\0');
  // Compared inside EXPECT_TRUE, so that a mismatch does not print a megabyte of binary data.
  EXPECT_TRUE(Decrypt(dir_ / "keys", dir_ / "disk.img") == expected);
  // 4096 bytes of header, then ceil(size / 4096) chunks.
  EXPECT_EQ(ReadFile(dir_ / "disk.img").size(), 4096u + 257 * 4096);
  // The whole set is compared, so a temporary file left behind by a successful run fails here as
  // well.
  EXPECT_EQ(FolderNames(dir_.path()),
            (std::set<std::string>{"keys", "plain.img", "disk.img", "decrypted"}));
}

TEST_F(EncryptImage, GivenKeysAreUsedWithOrWithoutAFinalNewline) {
  // 12288 bytes are already a multiple of 512, so nothing is padded and the decryption must equal
  // the plain image itself.
  std::string plain = RandomBytes(3 * 4096, 2);
  std::string plainPath = dir_.write("plain.img", plain);
  for (std::string ending : {"", "\n"}) {
    std::string keyFile = dir_.write("keys", std::string(kKeys) + ending);
    std::string image = dir_ / "disk.img";
    // An output that exists is refused, so the second round would fail on the image of the first.
    // In the first round there is nothing to remove and the error is ignored.
    unlink(image.c_str());
    ProcessResult result = Run({"--keys", keyFile, plainPath, image});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out + result.err, "");
    EXPECT_EQ(ReadFile(keyFile), std::string(kKeys) + ending) << "the key file is left as it was";
    EXPECT_TRUE(Decrypt(keyFile, image) == plain);
  }
}

TEST_F(EncryptImage, AConfigurationFileOfLibcryptoIsNotRead) {
  // Read, this file would allow only FIPS implementations, of which there are none here.
  std::string config = dir_.write("openssl.cnf",
                                  "openssl_conf = openssl_init\n[openssl_init]\nalg_section = evp\n"
                                  "[evp]\ndefault_properties = fips=yes\n");
  std::string keyFile = dir_.write("keys", kKeys);
  std::string plainPath = dir_.write("plain.img", RandomBytes(4096, 3));
  ProcessResult result =
      Run({"--keys", keyFile, plainPath, dir_ / "disk.img"}, {{"OPENSSL_CONF", config}});
  EXPECT_EQ(result.status, 0) << result.err;
}

TEST_F(EncryptImage, FailuresLeaveTheFolderAsItWas) {
  std::string good = dir_.write("good.keys", kKeys);
  dir_.write("short.keys", std::string(kKeys).substr(0, 71));
  dir_.write("long.keys", std::string(kKeys) + "0");
  dir_.write("newlines.keys", std::string(kKeys) + "\n\n");
  dir_.write("blank.keys", std::string(kKeys) + " ");
  // Two digits are replaced, not added: the length stays 72, and only the check of the characters
  // can refuse this file.
  dir_.write("letters.keys", "zz" + std::string(kKeys).substr(2));
  // The link leads to a good key file, so the link itself is the only reason to refuse it.
  MakeSymlink(good, dir_ / "link.keys");
  std::string plain = dir_.write("plain.img", RandomBytes(4096, 4));
  dir_.write("empty.img", "");
  std::string existing = dir_.write("existing.img", "keep me");
  MakeDirs(dir_ / "folder");
  struct Case {
    const char* name;
    std::string keys, plain, out, message;
  } cases[] = {
      {"the output exists", good, plain, existing, existing + ": already exists"},
      {"71 digits", dir_ / "short.keys", plain, dir_ / "out.img",
       dir_ / "short.keys" + ": not 72 hexadecimal digits"},
      {"73 digits", dir_ / "long.keys", plain, dir_ / "out.img",
       dir_ / "long.keys" + ": not 72 hexadecimal digits"},
      {"two newlines", dir_ / "newlines.keys", plain, dir_ / "out.img",
       dir_ / "newlines.keys" + ": not 72 hexadecimal digits"},
      {"a blank", dir_ / "blank.keys", plain, dir_ / "out.img",
       dir_ / "blank.keys" + ": not 72 hexadecimal digits"},
      {"no digits", dir_ / "letters.keys", plain, dir_ / "out.img",
       dir_ / "letters.keys" + ": not 72 hexadecimal digits"},
      {"a key file through a link", dir_ / "link.keys", plain, dir_ / "out.img",
       dir_ / "link.keys" + ": Too many levels of symbolic links"},
      {"no plain image", good, dir_ / "missing.img", dir_ / "out.img",
       dir_ / "missing.img" + ": No such file or directory"},
      {"a folder as the plain image", good, dir_ / "folder", dir_ / "out.img",
       dir_ / "folder" + ": not a regular file or block device"},
      {"an empty plain image", good, dir_ / "empty.img", dir_ / "out.img",
       dir_ / "empty.img" + ": empty image"},
      {"new keys for an empty image", dir_ / "new.keys", dir_ / "empty.img", dir_ / "out.img",
       dir_ / "empty.img" + ": empty image"},
      {"no folder for the output", good, plain, dir_ / "none/out.img",
       dir_ / "none: No such file or directory"},
  };
  // Taken after all inputs are written and shared by every case. It would also show a key file
  // made for "new.keys" before the empty image was refused.
  std::set<std::string> before = FolderNames(dir_.path());
  for (const Case& c : cases) {
    ProcessResult result = Run({"--keys", c.keys, c.plain, c.out});
    EXPECT_EQ(result.status, 1) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, "encrypt-image: " + c.message + "\n") << c.name;
    EXPECT_EQ(FolderNames(dir_.path()), before) << c.name;
  }
  // The listing compares names only; this shows that the refused output also kept its content.
  EXPECT_EQ(ReadFile(existing), "keep me");
}

TEST_F(EncryptImage, UsageErrorsExitWith64) {
  std::string keyFile = dir_.write("keys", kKeys);
  std::string plain = dir_.write("plain.img", "x");
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  // "--key" shows that a shortened option is not accepted, and a repeated --keys gets the same
  // message as a missing one.
  const Case cases[] = {
      {{}, "one --keys KEYFILE is needed"},
      {{"--keys", keyFile, plain}, "PLAIN and ENCRYPTED are needed"},
      {{"--key", keyFile, plain, dir_ / "out"}, "unknown option --key"},
      {{"--keys", keyFile, "--keys", keyFile, plain, dir_ / "out"}, "one --keys KEYFILE is needed"},
      {{"--keys", keyFile, plain, dir_ / "out", "extra"}, "PLAIN and ENCRYPTED are needed"},
      {{"--keys"}, "option --keys needs a value"},
  };
  for (const Case& c : cases) {
    ProcessResult result = Run(c.arguments);
    EXPECT_EQ(result.status, 64) << c.message;
    EXPECT_EQ(result.err, "encrypt-image: " + c.message + "\n" + kUsage);
    EXPECT_EQ(result.out, "");
  }
  ProcessResult help = Run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, ::testing::StartsWith(kUsage));
  // Looked at once after all the cases, since none of them may have made the output they share.
  EXPECT_FALSE(access((dir_ / "out").c_str(), F_OK) == 0);
}

TEST_F(EncryptImage, TakesTheKeysAsAnOptionAnywhereAndNamesAfterDashDash) {
  std::string keyFile = dir_.write("keys", kKeys);
  std::string plain = dir_.write("plain.img", std::string(512, 'p'));
  // Here the option follows the first operand with its value joined by "="; the next run gives it
  // first, as two arguments.
  ProcessResult after = Run({plain, "--keys=" + keyFile, dir_ / "after.img"});
  EXPECT_EQ(after.status, 0) << after.err;
  // A file whose name begins with a dash is named after "--".
  ProcessResult dashed = Run({"--keys", keyFile, "--", plain, dir_ / "-dashed.img"});
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  // The same keys and plain image must give the same bytes, so equal files show that both argument
  // orders were read alike.
  EXPECT_EQ(ReadFile(dir_ / "after.img"), ReadFile(dir_ / "-dashed.img"));
}

}  // namespace
