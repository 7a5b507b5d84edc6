// The attach path in this process, against the simulated registry: the request the driver
// receives, the attach record, driver loading, and the media report.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <regex>

#include "diskimage/vorn.h"
#include "platform/iokit/simulated/simulated_registry.h"
#include "platform/property_list.h"
#include "tests/diskimage/run_in_process.h"
#include "tests/support/files.h"

namespace {

using iokit::simulated::Driver;
using iokit::simulated::Entry;
using iokit::simulated::SimulatedRegistry;

// Records a failure and returns null when the XML cannot be read or its top level is not a
// dictionary. In the second case the error text may be empty.
Ref<NSDictionary> Parse(const WipedBytes& bytes) {
  std::string error;
  auto value = As<NSDictionary>(PropertyListReadXML(bytes.data(), bytes.size(), &error));
  EXPECT_TRUE(value) << error;
  return value;
}

// A missing or wrongly typed value becomes a visible placeholder, so a comparison fails with a
// readable message instead of dereferencing null.
std::string Text(const id& value) {
  auto string = As<NSString>(value);
  return string ? string->UTF8String() : "<not a string>";
}

// Gives an empty vector for a value that is not data, so comparing with non-empty bytes checks the
// type along with the content.
std::vector<std::uint8_t> Bytes(const id& value) {
  auto data = As<NSData>(value);
  if (!data) return {};
  return {data->bytes(), data->bytes() + data->length()};
}

std::vector<std::uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? resolved : "";
}

std::string FileIdentifier(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return FormatString("d%d:i%llu",
                      static_cast<std::int32_t>(static_cast<std::uint32_t>(info.st_dev)),
                      static_cast<unsigned long long>(info.st_ino));
}

// Cuts before it pads, so the subtraction cannot go below zero. Padded("dos", 31) is "dos" and 28
// blanks. Widths count bytes, not characters.
std::string Padded(const std::string& text, std::size_t width) {
  std::string field = text.substr(0, width);
  return field + std::string(width - field.size(), ' ');
}

// One expected report line: a device column of 20 bytes, a content column of 31, and an empty
// third column, each closed by a tab.
std::string Line(const std::string& device, const std::string& hint) {
  return Padded(device, 20) + "\t" + Padded(hint, 31) + "\t\n";
}

// The registry is one shared object, so SetUp clears what an earlier test left. A test that runs
// the tool twice must reset the registry and set the driver again in between, because Sent expects
// exactly one recorded call.
class Attach : public ::testing::Test {
 protected:
  void SetUp() override {
    registry.reset();
    registry.driver = Driver::Present;
    image = folder.write("disk.img", std::string(4096, '\0'));
  }

  void TearDown() override {
    // Every registry object the run took is given back.
    EXPECT_EQ(iokit::LiveHandleCount(), 0u);
    // The run happens in this process and leaves it non-dumpable, as the secrets test checks. The
    // flag is set back so that it does not carry over into later tests.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  }

  InProcessResult Run(const std::vector<std::string>& args) { return RunVornInProcess(args); }

  // The request of the one attach call made.
  Ref<NSDictionary> Sent() {
    EXPECT_EQ(registry.calls.size(), 1u);
    // The EXPECT above does not leave the function, and back() on an empty vector is undefined, so
    // the empty case returns here.
    if (registry.calls.empty()) return nullptr;
    return Parse(registry.calls.back().request);
  }

  id SentValue(const std::string& key) { return objectForKey(Sent(), key); }

  SimulatedRegistry& registry = SimulatedRegistry::shared();
  TemporaryFolder folder;
  std::string image;
};

// ---------------------------------------------------------------------------------------------
// The request

TEST_F(Attach, SendsEveryEntryWithItsType) {
  InProcessResult result =
      Run({"-nomount", "-drivekey", "color=blue", "-encryption", kKeys, image});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  Ref<NSDictionary> sent = Sent();
  ASSERT_TRUE(sent);
  std::vector<std::string> keys;
  for (const auto& key : sent->allKeys()) keys.push_back(key->UTF8String());
  EXPECT_EQ(keys, (std::vector<std::string>{"autodiskmount", "backingstore-id", "color",
                                            "image-encrypted", "image-path", "image-secrets",
                                            "vorn-unique-identifier"}));

  auto autodiskmount = As<NSNumber>(objectForKey(sent, "autodiskmount"));
  ASSERT_TRUE(autodiskmount);
  EXPECT_TRUE(autodiskmount->isBoolean());
  EXPECT_FALSE(autodiskmount->boolValue());
  EXPECT_EQ(Text(objectForKey(sent, "color")), "blue");
  auto encrypted = As<NSNumber>(objectForKey(sent, "image-encrypted"));
  ASSERT_TRUE(encrypted);
  EXPECT_TRUE(encrypted->isBoolean() && encrypted->boolValue());
  EXPECT_EQ(Bytes(objectForKey(sent, "image-path")), Bytes(RealPath(image)));

  auto secrets = As<NSDictionary>(objectForKey(sent, "image-secrets"));
  ASSERT_TRUE(secrets);
  EXPECT_EQ(secrets->count(), 2u);
  std::vector<std::uint8_t> encryptionKey(16), hmacKey(20);
  for (int i = 0; i < 16; ++i) encryptionKey[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 20; ++i) hmacKey[i] = static_cast<std::uint8_t>(0x10 + i);
  EXPECT_EQ(Bytes(objectForKey(secrets, "encryption-key")), encryptionKey);
  EXPECT_EQ(Bytes(objectForKey(secrets, "hmacsha1-key")), hmacKey);

  std::string identifier = Text(objectForKey(sent, "vorn-unique-identifier"));
  EXPECT_TRUE(std::regex_match(
      identifier,
      std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << identifier;
  EXPECT_EQ(CFStringGetCStringPtr(vorn::unique_identifier, kCFStringEncodingUTF8), identifier);

  auto backingStore = As<NSDictionary>(objectForKey(sent, "backingstore-id"));
  ASSERT_TRUE(backingStore);
  EXPECT_EQ(backingStore->count(), 1u);
  auto components = As<NSArray>(objectForKey(backingStore, "writeable-components"));
  ASSERT_TRUE(components);
  ASSERT_EQ(components->count(), 1u);
  EXPECT_EQ(Text(components->firstObject()), FileIdentifier(image));

  const WipedBytes& bytes = registry.calls.back().request;
  std::string xml(bytes.begin(), bytes.end());
  EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
  EXPECT_NE(xml.find("<plist version=\"1.0\">"), std::string::npos);
}

TEST_F(Attach, TypesDriveKeyValues) {
  enum Kind { Boolean, Integer, String };
  struct Row {
    std::string value;
    Kind kind;
    std::int64_t number;  // boolean: 0 or 1
  };
  const std::vector<Row> rows = {
      {"YES", Boolean, 1},
      {"True", Boolean, 1},
      {"nO", Boolean, 0},
      {"FALSE", Boolean, 0},
      {"0", Integer, 0},
      {"0x10", Integer, 16},
      {"0X1f", Integer, 31},
      {"010", Integer, 8},
      {"16", Integer, 16},
      {"-1", Integer, -1},
      {"+5", Integer, 5},
      {" 7", Integer, 7},
      {"18446744073709551615", Integer, -1},
      {"9223372036854775808", Integer, INT64_MIN},
      {"99999999999999999999", Integer, -1},
      {"1.5", String, 0},
      {"12 ", String, 0},
      {"0x", String, 0},
      {"08", String, 0},
      {"-", String, 0},
      {"yes!", String, 0},
      {"gr\xc3\xbcn", String, 0},
      {"\xd9\xa1\xd9\xa2", String, 0},  // Arabic-Indic digits: no ASCII form
      {"b=c", String, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("value \"" + row.value + "\"");
    registry.reset();
    registry.driver = Driver::Present;
    InProcessResult result = Run({"-drivekey", "key=" + row.value, image});
    ASSERT_EQ(result.status, 0) << result.err;
    id value = SentValue("key");
    auto number = As<NSNumber>(value);
    switch (row.kind) {
      case Boolean:
        ASSERT_TRUE(number && number->isBoolean());
        EXPECT_EQ(number->boolValue(), row.number == 1);
        break;
      case Integer:
        ASSERT_TRUE(number && number->kind() == NSNumber::Kind::Integer);
        EXPECT_EQ(number->longLongValue(), row.number);
        break;
      case String: EXPECT_EQ(Text(value), row.value); break;
    }
  }
}

TEST_F(Attach, ReadsEachKeyByteFromItsOwnPair) {
  // "1g" reads as 0x01; upper-case digits are hexadecimal too; a blank is skipped before the
  // two-character field begins, so " 7" and the "0" after it read as 0x70.
  std::string keys =
      "1g"
      "FF"
      "aB" +
      std::string(26, '0') + " 7" + std::string(38, '0');
  ASSERT_EQ(keys.size(), 72u);
  InProcessResult result = Run({"-encryption", keys, image});
  ASSERT_EQ(result.status, 0) << result.err;
  auto secrets = As<NSDictionary>(SentValue("image-secrets"));
  std::vector<std::uint8_t> encryptionKey(16, 0);
  encryptionKey[0] = 0x01;
  encryptionKey[1] = 0xFF;
  encryptionKey[2] = 0xAB;
  std::vector<std::uint8_t> hmacKey(20, 0);
  hmacKey[0] = 0x70;
  EXPECT_EQ(Bytes(objectForKey(secrets, "encryption-key")), encryptionKey);
  EXPECT_EQ(Bytes(objectForKey(secrets, "hmacsha1-key")), hmacKey);
}

// Covers two separate rules: among options that set the same entry the later one counts, while the
// entries the tool fills in itself beat a drive key of the same name wherever it stands.
TEST_F(Attach, TheLastOptionWinsAndTheToolsOwnKeysWinOverDriveKeys) {
  Run({"-nomount", "-drivekey", "autodiskmount=yes", image});
  EXPECT_TRUE(As<NSNumber>(SentValue("autodiskmount"))->boolValue());

  registry.reset();
  registry.driver = Driver::Present;
  Run({"-drivekey", "autodiskmount=yes", "-nomount", image});
  EXPECT_FALSE(As<NSNumber>(SentValue("autodiskmount"))->boolValue());

  registry.reset();
  registry.driver = Driver::Present;
  // 72 times "f" decodes to 36 bytes of 0xFF, which cannot be confused with the keys of the first
  // -encryption.
  std::string second = std::string(72, 'f');
  Run({"-drivekey", "image-encrypted=no", "-encryption", kKeys, "-encryption", second, image});
  EXPECT_TRUE(As<NSNumber>(SentValue("image-encrypted"))->boolValue());
  EXPECT_EQ(Bytes(objectForKey(As<NSDictionary>(SentValue("image-secrets")), "hmacsha1-key")),
            std::vector<std::uint8_t>(20, 0xFF));

  registry.reset();
  registry.driver = Driver::Present;
  Run({"-drivekey", "image-path=elsewhere", "-drivekey", "vorn-unique-identifier=mine", "-drivekey",
       "backingstore-id=none", image});
  Ref<NSDictionary> sent = Sent();
  EXPECT_EQ(Bytes(objectForKey(sent, "image-path")), Bytes(RealPath(image)));
  EXPECT_EQ(Text(objectForKey(sent, "vorn-unique-identifier")),
            CFStringGetCStringPtr(vorn::unique_identifier, kCFStringEncodingUTF8));
  // The drive key supplied the string "none", so getting a dictionary here shows that it was
  // replaced.
  EXPECT_TRUE(As<NSDictionary>(objectForKey(sent, "backingstore-id")));
}

TEST_F(Attach, ImagePathIsTheResolvedPath) {
  std::string link = folder.path() + "/link.img";
  ASSERT_EQ(symlink(image.c_str(), link.c_str()), 0);
  char previous[PATH_MAX];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(folder.path().c_str()), 0);
  InProcessResult relative = Run({"disk.img"});
  Ref<NSDictionary> sentRelative = Sent();
  registry.reset();
  registry.driver = Driver::Present;
  InProcessResult throughLink = Run({"link.img"});
  Ref<NSDictionary> sentThroughLink = Sent();
  ASSERT_EQ(chdir(previous), 0);

  ASSERT_EQ(relative.status, 0) << relative.err;
  ASSERT_EQ(throughLink.status, 0) << throughLink.err;
  for (const auto& sent : {sentRelative, sentThroughLink}) {
    EXPECT_EQ(Bytes(objectForKey(sent, "image-path")), Bytes(RealPath(image)));
    auto components = As<NSArray>(objectForKey(
        As<NSDictionary>(objectForKey(sent, "backingstore-id")), "writeable-components"));
    EXPECT_EQ(Text(firstObject(components)), FileIdentifier(image));
  }
}

TEST_F(Attach, FileURLsNameTheirFileAndOtherSchemesNone) {
  std::string url = "file://" + RealPath(image);
  InProcessResult result = Run({url});
  ASSERT_EQ(result.status, 0) << result.err;
  Ref<NSDictionary> sent = Sent();
  EXPECT_EQ(Bytes(objectForKey(sent, "image-path")), Bytes(url));
  auto components = As<NSArray>(objectForKey(
      As<NSDictionary>(objectForKey(sent, "backingstore-id")), "writeable-components"));
  EXPECT_EQ(Text(firstObject(components)), FileIdentifier(image));

  for (std::string other :
       {"FILE://" + RealPath(image), std::string("https://example.invalid/disk.img")}) {
    SCOPED_TRACE(other);
    registry.reset();
    registry.driver = Driver::Present;
    result = Run({other});
    ASSERT_EQ(result.status, 0) << result.err;
    sent = Sent();
    EXPECT_EQ(Bytes(objectForKey(sent, "image-path")), Bytes(other));
    EXPECT_FALSE(objectForKey(sent, "backingstore-id"));
  }
}

TEST_F(Attach, BackingStoreFailuresEndTheRunBeforeTheDriver) {
  // This file and the next one exist, so their status 12 comes from the name: one has a blank in
  // it, the other a byte that is not valid UTF-8.
  std::string blank = folder.write("with blank.img", "x");
  std::string notUTF8 = folder.write("bad\xff.img", "x");
  struct Row {
    std::string image;
    int status;
  };
  // The last row is longer than PATH_MAX allows and gives 2, the same status as a missing file.
  for (const Row& row : std::vector<Row>{{folder.path() + "/missing.img", 2},
                                         {"relative-missing.img", 2},
                                         {"file:///nonexistent/vorn.img", 2},
                                         {blank, 12},
                                         {notUTF8, 12},
                                         {"/" + std::string(PATH_MAX + 10, 'a'), 2}}) {
    // Shortened because the last row's path is thousands of characters long.
    SCOPED_TRACE(row.image.substr(0, 80));
    registry.reset();
    registry.driver = Driver::Present;
    InProcessResult result = Run({row.image});
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "vorn: couldn't construct backing store identifier\n");
    // No open and no lookup: the identifier has to be built before the driver is even searched
    // for.
    EXPECT_TRUE(registry.opens.empty());
    EXPECT_EQ(registry.driverLookups, 0);
  }
}

TEST_F(Attach, TwoRunsSendTwoIdentifiersForOneFile) {
  Run({image});
  Ref<NSDictionary> first = Sent();
  registry.reset();
  registry.driver = Driver::Present;
  Run({image});
  Ref<NSDictionary> second = Sent();
  EXPECT_NE(Text(objectForKey(first, "vorn-unique-identifier")),
            Text(objectForKey(second, "vorn-unique-identifier")));
  EXPECT_TRUE(
      isEqual(objectForKey(first, "backingstore-id"), objectForKey(second, "backingstore-id")));
}

// ---------------------------------------------------------------------------------------------
// The driver and the attach call

TEST_F(Attach, TheRecordPointsToTheRequestAndIsZeroElsewhere) {
  // Requests of different sizes, the same record layout.
  for (std::string extra : {std::string("x=1"), "big=" + std::string(5000, 'y')}) {
    registry.reset();
    registry.driver = Driver::Present;
    InProcessResult result = Run({"-drivekey", extra, image});
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_EQ(registry.calls.size(), 1u);
    const auto& call = registry.calls.front();
    EXPECT_EQ(call.selector, 0u);
    EXPECT_EQ(call.outputRoom, 4u);
    ASSERT_EQ(call.record.size(), 256u);
    EXPECT_EQ(std::vector<std::uint8_t>(call.record.begin(), call.record.begin() + 8),
              (std::vector<std::uint8_t>{0xED, 0xFE, 0xEF, 0xBE, 0x01, 0x00, 0x00, 0x00}));
    std::uint64_t length = 0;
    for (int i = 7; i >= 0; --i) length = (length << 8) | call.record[16 + i];
    EXPECT_EQ(length, call.request.size());
    EXPECT_GT(length, 0u);
    EXPECT_TRUE(std::all_of(call.record.begin() + 24, call.record.end(),
                            [](std::uint8_t b) { return b == 0; }));
    ASSERT_EQ(registry.opens.size(), 1u);
    EXPECT_EQ(registry.opens.front().type, 0u);
    EXPECT_EQ(registry.opens.front().task, mach_task_self());
    EXPECT_EQ(registry.closes, 1);
  }
}

TEST_F(Attach, ALoadedDriverIsUsedWithoutTriggerOrWait) {
  InProcessResult result = Run({image});
  EXPECT_EQ(result.status, 0);
  EXPECT_TRUE(registry.triggers.empty());
  EXPECT_TRUE(registry.waits.empty());
  EXPECT_EQ(registry.calls.size(), 1u);
}

TEST_F(Attach, TheTriggerLoadsAMissingDriver) {
  registry.driver = Driver::AppearsOnTrigger;
  // Even with this flag set, the run must succeed and trigger exactly once.
  registry.resourcesIteratorStale = true;
  InProcessResult result = Run({image});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(registry.triggers.size(), 1u);
  EXPECT_EQ(registry.triggers[0].key, "com.obrix.ObrixDiskImageController.load");
  auto value = As<NSNumber>(registry.triggers[0].value);
  // The property has to be a boolean true; an integer 1 would not do.
  EXPECT_TRUE(value && value->isBoolean() && value->boolValue());
  ASSERT_EQ(registry.waits, std::vector<bool>{true});
  // The wait for the driver is bounded at 5 s and no nanoseconds.
  EXPECT_EQ(registry.lastWaitTime.tv_sec, 5u);
  EXPECT_EQ(registry.lastWaitTime.tv_nsec, 0);
  EXPECT_EQ(registry.calls.size(), 1u);
}

TEST_F(Attach, ATimedOutWaitIsReportedAndTheAttachGoesOn) {
  registry.driver = Driver::AppearsOnTrigger;
  // The driver does appear here, and just the wait reports a timeout. The message is a warning:
  // the attach call still takes place and decides the status.
  registry.waitResult = kIOReturnTimeout;
  InProcessResult result = Run({image});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "vorn: IOKit timed out waiting for driver to load: error e00002d6.\n");
  EXPECT_EQ(registry.calls.size(), 1u);
}

TEST_F(Attach, ADriverThatNeverComesEndsWith192) {
  registry.driver = Driver::Absent;
  InProcessResult result = Run({image});
  EXPECT_EQ(result.status, kIOReturnNoDevice);
  // The exit status keeps the low byte of the full status: 0xe00002c0 ends in c0, which is 192.
  // Read as a signed 32-bit number the same value is the -536870208 in the message.
  EXPECT_EQ(result.exitStatus, 192);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vorn: attach failed: error 0xe00002c0 = -536870208\n");
  EXPECT_EQ(registry.triggers.size(), 1u);
  EXPECT_EQ(registry.waits.size(), 1u);
  // One lookup before the trigger and one after the wait; after the second miss the run gives up
  // without opening anything.
  EXPECT_EQ(registry.driverLookups, 2);
  EXPECT_TRUE(registry.opens.empty());
}

TEST_F(Attach, DriverLoadFailuresAreUsageErrors) {
  struct Row {
    const char* name;
    std::function<void(SimulatedRegistry&)> program;
  };
  for (const Row& row : std::vector<Row>{
           {"lookup fails", [](SimulatedRegistry& r) { r.resourcesLookupResult = kIOReturnError; }},
           {"no resources", [](SimulatedRegistry& r) { r.resourcesRegistered = false; }},
           {"trigger refused",
            [](SimulatedRegistry& r) { r.triggerResult = kIOReturnNotPrivileged; }}}) {
    SCOPED_TRACE(row.name);
    registry.reset();
    registry.driver = Driver::AppearsOnTrigger;
    row.program(registry);
    InProcessResult result = Run({image});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "vorn: unable to load driver\n" + kUsage);
    EXPECT_TRUE(registry.waits.empty());
    EXPECT_TRUE(registry.opens.empty());
  }
}

TEST_F(Attach, OpenAndCallFailuresBecomeTheStatus) {
  registry.openResult = kIOReturnNotPrivileged;
  InProcessResult result = Run({image});
  EXPECT_EQ(result.status, kIOReturnNotPrivileged);
  EXPECT_EQ(result.exitStatus, 193);
  EXPECT_EQ(result.err, "vorn: attach failed: error 0xe00002c1 = -536870207\n");
  EXPECT_TRUE(registry.calls.empty());
  // A failed open yields no connection, so there is nothing to close. After the failed call
  // further down, the connection was open and must be closed once.
  EXPECT_EQ(registry.closes, 0);

  registry.reset();
  registry.driver = Driver::Present;
  registry.callResult = kIOReturnIOError;
  result = Run({image});
  EXPECT_EQ(result.status, kIOReturnIOError);
  // 0xe00002ca ends in ca, which is 202.
  EXPECT_EQ(result.exitStatus, 202);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vorn: attach failed: error 0xe00002ca = -536870198\n");
  EXPECT_EQ(registry.calls.size(), 1u);
  EXPECT_EQ(registry.closes, 1);
}

TEST_F(Attach, ARequestTheWriterCannotCarryEndsWithStatus4) {
  // XML 1.0 has no way to carry the control character 0x07, so the request cannot be written.
  InProcessResult result = Run({"-drivekey", "note=bell\x07", image});
  EXPECT_EQ(result.status, 4);
  EXPECT_EQ(result.err, "vorn: attach failed: error 0x4 = 4\n");
  EXPECT_TRUE(registry.calls.empty());
  // The connection is opened before the request is written, so this failure must close it although
  // no call was made.
  EXPECT_EQ(registry.closes, 1);
}

// ---------------------------------------------------------------------------------------------
// The media report

struct Medium {
  std::string bsdName;      // empty: none
  std::string content;      // empty: none
  std::string identifier;   // "this": the attach's own; empty: none
  int identifierDepth = 0;  // 0: on the medium; 1: its parent; 2: its grandparent
};

class Report : public Attach {
 protected:
  // The media appear during the attach call, as the driver publishes them.
  void Publish(std::vector<Medium> media) {
    registry.onAttach = [this, media](SimulatedRegistry& r, const WipedBytes& request) {
      std::string own = Text(objectForKey(Parse(request), "vorn-unique-identifier"));
      for (const Medium& medium : media) {
        Ref<Entry> entry = r.add("IOMedia");
        if (!medium.bsdName.empty()) entry->set("BSD Name", NSString::string(medium.bsdName));
        if (!medium.content.empty()) entry->set("Content", NSString::string(medium.content));
        Ref<Entry> holder = entry;
        for (int depth = 0; depth < medium.identifierDepth; ++depth) {
          Ref<Entry> parent = r.make(depth == 0 ? "IOMedia" : "AttachEntry");
          holder->addParent(parent);
          holder = parent;
        }
        if (!medium.identifier.empty()) {
          holder->set("vorn-unique-identifier",
                      NSString::string(medium.identifier == "this" ? own : medium.identifier));
        }
        published.push_back(entry);
      }
    };
  }

  std::vector<Ref<Entry>> published;
};

TEST_F(Report, ListsThisAttachsMediaSorted) {
  Publish({{"disk4s2", "0x83", "this"}, {"disk4", "dos", "this"}, {"disk4s1", "0x0c", "this"}});
  InProcessResult result = Run({image});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, Line("/dev/disk4", "dos") + Line("/dev/disk4s1", "0x0c") +
                            Line("/dev/disk4s2", "0x83"));
}

TEST_F(Report, SortsByCharactersNotNumbers) {
  Publish({{"disk2", "", "this"}, {"disk10", "", "this"}, {"disk1", "", "this"}});
  InProcessResult result = Run({image});
  // "disk10" comes before "disk2" because '1' is less than '2' at the fifth character, and "disk1"
  // comes first as a prefix of "disk10".
  EXPECT_EQ(result.out, Line("/dev/disk1", "") + Line("/dev/disk10", "") + Line("/dev/disk2", ""));
}

TEST_F(Report, CutsAndPadsEachColumnInBytes) {
  Publish({{"disk4s1234567890abcdef", "0fc63daf-8483-4772-8e79-3d69d8477de4", "this"},
           {"loop7", "", "this"}});
  InProcessResult result = Run({image});
  EXPECT_EQ(result.out,
            "/dev/disk4s123456789\t0fc63daf-8483-4772-8e79-3d69d84\t\n"
            "/dev/loop7          \t                               \t\n");
}

TEST_F(Report, FindsTheIdentifierOnAnAncestor) {
  Publish({{"disk5s1", "ext4", "this", 2}, {"disk5", "gpt", "this", 1}});
  InProcessResult result = Run({image});
  EXPECT_EQ(result.out, Line("/dev/disk5", "gpt") + Line("/dev/disk5s1", "ext4"));
}

TEST_F(Report, LeavesOutOtherAttachesAndMediaWithoutIdentifier) {
  Publish({{"disk6", "mine", "this"},
           {"disk7", "theirs", "8E7E8A9C-0000-4000-8000-000000000000"},
           {"disk8", "none", ""}});
  InProcessResult result = Run({image});
  EXPECT_EQ(result.out, Line("/dev/disk6", "mine"));
  // Only media of this attach are asked for their content.
  ASSERT_EQ(published.size(), 3u);
  EXPECT_EQ(published[0]->reads("Content"), 1);
  EXPECT_EQ(published[1]->reads("Content"), 0);
  EXPECT_EQ(published[2]->reads("Content"), 0);
  EXPECT_EQ(published[2]->reads("BSD Name"), 0);
}

TEST_F(Report, OneLinePerBSDName) {
  Publish({{"disk9", "first", "this"}, {"disk9", "second", "this"}});
  InProcessResult result = Run({image});
  // Two media under one name print one line, and the entry published first supplies its content.
  EXPECT_EQ(result.out, Line("/dev/disk9", "first"));
}

TEST_F(Report, MediaWithoutBSDNameSetTheFoundFlagOnly) {
  Publish({{"", "nameless", "this"}});
  InProcessResult result = Run({image});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  // The medium belongs to this attach, so the flag is set, but without a name there is no device
  // to print.
  EXPECT_TRUE(vorn::found_media);
}

TEST_F(Report, NoMediaIsAnEmptyReportAndStatus0) {
  Publish({{"disk3", "other", "another"}});
  InProcessResult result = Run({image});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  // The flag is a global that outlives a run, so each run must clear what an earlier one in this
  // process may have set.
  EXPECT_FALSE(vorn::found_media);
}

// The two ways the setup can fail, no notification port and a refused notification, must look the
// same from outside: status 2 and one message.
TEST_F(Report, DiscoveryThatCannotBeSetUpEndsWithStatus2) {
  registry.notificationPortAvailable_ = false;
  InProcessResult result = Run({image});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "vorn: unable to locate attached image\n");

  registry.reset();
  registry.driver = Driver::Present;
  registry.notificationResult = kIOReturnNoResources;
  result = Run({image});
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.err, "vorn: unable to locate attached image\n");
}

// ---------------------------------------------------------------------------------------------
// Secrets and the command line

TEST_F(Attach, KeysAppearOnNoStreamAndTheArgumentIsOverwritten) {
  std::vector<std::string> arguments;
  // The second argument receives the argument strings as they stand after the run, which shows
  // whether the key was overwritten in place.
  InProcessResult result = RunVornInProcess({"-encryption", kKeys, image}, &arguments);
  ASSERT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  ASSERT_EQ(arguments.size(), 3u);
  // All 72 characters are replaced one for one, so the argument keeps its length but none of the
  // key.
  EXPECT_EQ(arguments[1], std::string(72, 'x'));
  // Read before TearDown sets the flag again. Zero means that the kernel writes no core dump of
  // the process, which could otherwise contain the keys.
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);

  // A refused key leaves nothing readable behind either.
  result = RunVornInProcess({"-encryption", "zz" + kKeys.substr(2), image}, &arguments);
  // Just the first pair was replaced by "zz", so the string still has 72 characters and the
  // refusal is about its digits, not its length.
  EXPECT_EQ(result.err, "vorn: improper encryption-key portion of string\n" + kUsage);
  EXPECT_EQ(arguments[1], std::string(72, 'x'));
}

TEST(CommandLine, AnEmptyArgumentVectorIsVornWithoutArguments) {
  // With a count of 0 even argv[0] is null, so the name "vorn" in the message cannot come from the
  // arguments.
  char* argv[] = {nullptr};
  OutputCapture capture;
  capture.start();
  vorn::Run run;
  int status = vorn::parse_arguments(0, argv, run);
  // The status of the parsing is handed to end_of_run, whose result is the final one. Both calls
  // must lie between start and stop for their output to be captured.
  status = vorn::end_of_run(run, status);
  capture.stop();
  EXPECT_EQ(status, 1);
  EXPECT_EQ(capture.out(), "");
  EXPECT_EQ(capture.err(), "vorn: no image specified\n" + kUsage);
}

TEST(CopyCString, ConvertsOrGivesNothing) {
  CFStringRef ascii = CFSTR("plain text");
  CFStringRef accented =
      CFStringCreateWithCString(kCFAllocatorDefault, "gr\xc3\xbcn", kCFStringEncodingUTF8);
  char* a = vorn::copy_cstring(ascii, kCFStringEncodingASCII);
  char* b = vorn::copy_cstring(accented, kCFStringEncodingUTF8);
  char* c = vorn::copy_cstring(accented, kCFStringEncodingASCII);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(a, "plain text");
  EXPECT_STREQ(b, "gr\xc3\xbcn");
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(vorn::copy_cstring(nullptr, kCFStringEncodingUTF8), nullptr);
  std::free(a);
  std::free(b);
  CFRelease(accented);
}

}  // namespace
