// The registry calls over the Linux backend, on a fake tree: what vorn's media report and
// driver steps see. No root, no loop device.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/iokit.h"
#include "platform/iokit/registry_backend.h"
#include "tests/platform/iokit/linux/fake_tree.h"

namespace {

std::string Text(CFTypeRef value) {
  if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID()) return "<none>";
  return CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8);
}

// Every IOMedia object as vorn's report walks them: BSD name → the identifier found on it or
// an ancestor.
std::map<std::string, std::string> IdentifiersByName() {
  std::map<std::string, std::string> found;
  IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
  EXPECT_NE(port, nullptr);
  io_iterator_t iterator = IO_OBJECT_NULL;
  // No callback is given: the walk reads what the iterator holds straight after the call, the
  // objects that already match, and waits for no later arrival.
  EXPECT_EQ(
      IOServiceAddMatchingNotification(port, kIOMatchedNotification, IOServiceMatching("IOMedia"),
                                       nullptr, nullptr, &iterator),
      kIOReturnSuccess);
  while (io_object_t media = IOIteratorNext(iterator)) {
    CFTypeRef name =
        IORegistryEntryCreateCFProperty(media, CFSTR("BSD Name"), kCFAllocatorDefault, 0);
    // The search begins at the medium itself and climbs through its parents, which is how loop0p1
    // comes to the identifier that belongs to loop0.
    CFTypeRef identifier = IORegistryEntrySearchCFProperty(
        media, kIOServicePlane, CFSTR("vorn-unique-identifier"), kCFAllocatorDefault,
        kIORegistryIterateRecursively | kIORegistryIterateParents);
    found[Text(name)] = Text(identifier);
    CFRelease(name);
    CFRelease(identifier);
    IOObjectRelease(media);
  }
  // Everything taken here is given back, the iterator and the port included; the first test
  // compares the number of live handles with zero after this walk.
  IOObjectRelease(iterator);
  IONotificationPortDestroy(port);
  return found;
}

std::string Content(const std::string& bsdName) {
  std::string hint = "<no such media>";
  io_iterator_t iterator = IO_OBJECT_NULL;
  EXPECT_EQ(
      IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOMedia"), &iterator),
      0);
  while (io_object_t media = IOIteratorNext(iterator)) {
    CFTypeRef name =
        IORegistryEntryCreateCFProperty(media, CFSTR("BSD Name"), kCFAllocatorDefault, 0);
    if (Text(name) == bsdName) {
      CFTypeRef content =
          IORegistryEntryCreateCFProperty(media, CFSTR("Content"), kCFAllocatorDefault, 0);
      hint = Text(content);
      CFRelease(content);
    }
    CFRelease(name);
    IOObjectRelease(media);
  }
  IOObjectRelease(iterator);
  return hint;
}

TEST(LinuxRegistry, IdentifierIsFoundThroughTheAttachEntryOfTheDisk) {
  FakeTree tree;
  tree.AddDisk("loop0", "7:0", true);
  tree.AddPartition("loop0", 1, "259:0", 2048, 32768);
  tree.AddPartition("loop0", 2, "259:1", 34816, 32768);
  tree.AddDisk("loop1", "7:1", true);
  tree.AddPartition("loop1", 1, "259:2", 2048, 32768);
  tree.AddDisk("loop2", "7:2", true);
  tree.AddPartition("loop2", 1, "259:3", 2048, 32768);
  tree.AddDisk("loop3", "7:3");
  tree.AddDisk("vda", "254:0");
  tree.AddPartition("vda", 1, "254:1", 2048, 1000);
  tree.SetLoopFileName("loop0", "vorn:THIS-ATTACH");
  tree.SetLoopFileName("loop1", "vorn:ANOTHER-ATTACH");
  tree.SetLoopFileName("loop2", "/images/by-another-tool.img");
  // A disk that is not bound answers nothing, whatever its driver kept.
  tree.SetLoopFileName("loop3", "vorn:STALE");

  // The whole map is compared, so a medium too many fails as surely as a wrong identifier.
  // "vorn:THIS-ATTACH" comes out as "THIS-ATTACH", prefix dropped, for the disk and both its
  // partitions. The name of loop2 has no such prefix and counts as no identifier.
  std::map<std::string, std::string> expected = {
      {"loop0", "THIS-ATTACH"},    {"loop0p1", "THIS-ATTACH"},    {"loop0p2", "THIS-ATTACH"},
      {"loop1", "ANOTHER-ATTACH"}, {"loop1p1", "ANOTHER-ATTACH"}, {"loop2", "<none>"},
      {"loop2p1", "<none>"},       {"loop3", "<none>"},           {"vda", "<none>"},
      {"vda1", "<none>"},
  };
  EXPECT_EQ(IdentifiersByName(), expected);
  EXPECT_EQ(iokit::LiveHandleCount(), 0u);
}

TEST(LinuxRegistry, IdentifierIsReadAfreshForEveryLook) {
  FakeTree tree;
  tree.AddDisk("loop0", "7:0", true);
  tree.AddPartition("loop0", 1, "259:0", 2048, 32768);
  tree.SetLoopFileName("loop0", "vorn:FIRST");
  // A medium missing from the map would give an empty string through operator[], so each of these
  // comparisons also shows that the partition was listed.
  EXPECT_EQ(IdentifiersByName()["loop0p1"], "FIRST");
  // Detached and attached again by someone else.
  tree.SetLoopFileName("loop0", "vorn:SECOND");
  EXPECT_EQ(IdentifiersByName()["loop0p1"], "SECOND");
  FakeLoopFileNames().erase("loop0");
  EXPECT_EQ(IdentifiersByName()["loop0p1"], "<none>");
}

TEST(LinuxRegistry, ContentHintsOfMedia) {
  FakeTree tree;
  tree.AddDisk("loop0", "7:0", true);
  tree.AddPartition("loop0", 1, "259:0", 2048, 32768);
  tree.AddDisk("loop1", "7:1", true);
  // Start 34816 and size 2 are what the loop driver tests expect for the extended partition of an
  // MBR image, whose type the hint reports as 0x05.
  tree.AddPartition("loop1", 2, "259:1", 34816, 2);
  tree.AddDisk("loop2", "7:2", true);
  ASSERT_TRUE(MakeGptImage(tree / "gpt.img"));
  ASSERT_TRUE(MakeMbrImage(tree / "mbr.img"));
  ASSERT_TRUE(MakeExt4Image(tree / "ext4.img"));
  tree.SetDiskImage("loop0", tree / "gpt.img");
  tree.SetDiskImage("loop1", tree / "mbr.img");
  tree.SetDiskImage("loop2", tree / "ext4.img");
  // A whole disk answers with the kind of its table, or with its file system when it has no table;
  // a partition answers with the type from its table entry, a GUID for GPT and a hex byte for MBR.
  EXPECT_EQ(Content("loop0"), "gpt");
  EXPECT_EQ(Content("loop0p1"), kLinuxFileSystemGuid);
  EXPECT_EQ(Content("loop1"), "dos");
  EXPECT_EQ(Content("loop1p2"), "0x05");
  EXPECT_EQ(Content("loop2"), "ext4");
}

TEST(LinuxRegistry, NoSysfsMeansNoMediaNotification) {
  FakeTree tree;
  std::filesystem::remove_all(tree / "sys");
  IONotificationPortRef port = IONotificationPortCreate(kIOMasterPortDefault);
  io_iterator_t iterator = IO_OBJECT_NULL;
  // The call itself has to fail; an empty iterator with a success code would look like a machine
  // without disks.
  EXPECT_NE(
      IOServiceAddMatchingNotification(port, kIOMatchedNotification, IOServiceMatching("IOMedia"),
                                       nullptr, nullptr, &iterator),
      kIOReturnSuccess);
  IONotificationPortDestroy(port);
}

// Each test gets a fresh tree without dev/loop-control. The tests make that node by hand or let
// the fake modprobe make it, and the controller's presence follows it.
class LinuxDriver : public ::testing::Test {
 protected:
  // The script creates the control node before it exits, whatever the status. With status 1 the
  // node is therefore there, and a failure can come from the exit status alone.
  void InstallModprobe(int status) {
    MakeDirs(tree_ / "sbin");
    WriteFile(tree_ / "sbin/modprobe", "#!/bin/sh\n: > '" + (tree_ / "dev/loop-control") +
                                           "'\nexit " + std::to_string(status) + "\n");
    chmod((tree_ / "sbin/modprobe").c_str(), 0755);
  }

  static io_service_t Controller() {
    return IOServiceGetMatchingService(kIOMasterPortDefault, IOServiceMatching("IOHDIXController"));
  }

  static IOReturn Trigger(CFTypeRef value,
                          const char* key = "com.obrix.ObrixDiskImageController.load") {
    io_iterator_t iterator = IO_OBJECT_NULL;
    EXPECT_EQ(IOServiceGetMatchingServices(kIOMasterPortDefault, IOServiceMatching("IOResources"),
                                           &iterator),
              0);
    io_object_t resources = IOIteratorNext(iterator);
    EXPECT_NE(resources, IO_OBJECT_NULL);
    IOReturn rc = IORegistryEntrySetCFProperty(resources, CFSTR(key), value);
    IOObjectRelease(resources);
    IOObjectRelease(iterator);
    return rc;
  }

  FakeTree tree_;
};

TEST_F(LinuxDriver, ControllerIsRegisteredWhileTheControlNodeExists) {
  EXPECT_EQ(Controller(), IO_OBJECT_NULL);
  WriteFile(tree_ / "dev/loop-control", "");
  io_service_t controller = Controller();
  EXPECT_NE(controller, IO_OBJECT_NULL);
  IOObjectRelease(controller);
}

TEST_F(LinuxDriver, TriggerLoadsTheDriverAndTheWaitSeesIt) {
  InstallModprobe(0);
  EXPECT_EQ(Trigger(kCFBooleanTrue), kIOReturnSuccess);
  mach_timespec_t wait = {5, 0};
  EXPECT_EQ(IOKitWaitQuiet(kIOMasterPortDefault, &wait), kIOReturnSuccess);
  io_service_t controller = Controller();
  EXPECT_NE(controller, IO_OBJECT_NULL);
  IOObjectRelease(controller);
}

TEST_F(LinuxDriver, TriggerFailures) {
  EXPECT_EQ(Trigger(kCFBooleanTrue), kIOReturnError);  // no modprobe
  InstallModprobe(1);
  EXPECT_EQ(Trigger(kCFBooleanTrue), kIOReturnError);
  // A working modprobe is in place from here on, so the refusals below come from the value or the
  // key: false, a string in place of a boolean, an unknown key.
  InstallModprobe(0);
  EXPECT_EQ(Trigger(kCFBooleanFalse), kIOReturnBadArgument);
  EXPECT_EQ(Trigger(CFSTR("YES")), kIOReturnBadArgument);
  EXPECT_EQ(Trigger(kCFBooleanTrue, "some.other.key"), kIOReturnUnsupported);
}

TEST_F(LinuxDriver, WaitTimesOutWithoutTheDriver) {
  // 200,000,000 nanoseconds are 0.2 seconds. No step makes the control node, so the wait has to
  // run its full time.
  mach_timespec_t wait = {0, 200 * 1000 * 1000};
  EXPECT_EQ(IOKitWaitQuiet(kIOMasterPortDefault, &wait), kIOReturnTimeout);
}

TEST_F(LinuxDriver, OpenAndCall) {
  WriteFile(tree_ / "dev/loop-control", "");
  io_service_t controller = Controller();
  ASSERT_NE(controller, IO_OBJECT_NULL);
  io_connect_t connection = IO_OBJECT_NULL;
  EXPECT_EQ(IOServiceOpen(controller, mach_task_self(), 1, &connection), kIOReturnBadArgument);
  ASSERT_EQ(IOServiceOpen(controller, mach_task_self(), 0, &connection), kIOReturnSuccess);
  std::uint8_t record[256] = {};
  std::uint8_t output[4] = {};
  std::size_t outputSize = sizeof output;
  // Selector 1 is unknown, while selector 0 gets as far as the record and refuses its zeros as a
  // bad argument.
  EXPECT_EQ(IOConnectCallStructMethod(connection, 1, record, sizeof record, output, &outputSize),
            kIOReturnUnsupported);
  EXPECT_EQ(IOConnectCallStructMethod(connection, 0, record, sizeof record, output, &outputSize),
            kIOReturnBadArgument);
  EXPECT_EQ(IOServiceClose(connection), kIOReturnSuccess);

  // The driver went away between the lookup and the open.
  std::filesystem::remove(tree_ / "dev/loop-control");
  // The controller object is still held, so the open has to look at the node again instead of
  // relying on the lookup.
  EXPECT_EQ(IOServiceOpen(controller, mach_task_self(), 0, &connection), kIOReturnNoDevice);
  IOObjectRelease(controller);
  EXPECT_EQ(iokit::LiveHandleCount(), 0u);
}

TEST_F(LinuxDriver, OpenWithoutPermissionIsNotPrivileged) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens every node";
  WriteFile(tree_ / "dev/loop-control", "");
  chmod((tree_ / "dev/loop-control").c_str(), 0);
  io_service_t controller = Controller();
  io_connect_t connection = IO_OBJECT_NULL;
  EXPECT_EQ(IOServiceOpen(controller, mach_task_self(), 0, &connection), kIOReturnNotPrivileged);
  IOObjectRelease(controller);
}

}  // namespace
