// The media of /sys/class/block on a fake tree: no root, no loop device.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/iokit/linux/block_media.h"
#include "tests/platform/iokit/linux/fake_tree.h"

namespace {

// The result points into the caller's vector and is valid only while that vector is unchanged. The
// loop has to bind by reference, or the address would be that of a copy. An unknown name gives
// null, which the tests assert against before using the result.
const BlockMedia* Find(const std::vector<BlockMedia>& media, const std::string& name) {
  for (const BlockMedia& m : media) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

TEST(BlockMedia, ListsDisksAndPartitionsWithTheirDisks) {
  FakeTree tree;
  tree.AddDisk("loop0", "7:0", true);
  tree.AddPartition("loop0", 1, "259:0", 2048, 32768);
  tree.AddPartition("loop0", 2, "259:1", 34816, 32768);
  tree.AddDisk("loop1", "7:1");  // not bound
  tree.AddDisk("vda", "254:0");
  tree.AddPartition("vda", 1, "254:1", 2048, 1000);
  // Added last but expected between loop1 and vda: the list is compared in order, and that order
  // is by plain text, not by when a disk was added.
  tree.AddDisk("loop10", "7:10", true);

  std::vector<BlockMedia> media;
  ASSERT_EQ(blockmedia_list(&media), 0);
  std::vector<std::string> names;
  for (const BlockMedia& m : media) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"loop0", "loop0p1", "loop0p2", "loop1", "loop10",
                                             "vda", "vda1"}));

  // loopDisk is true only for a whole loop disk that is bound, so loop1, which is not bound, and
  // loop0p1, which is a partition, both expect false. A whole disk has partition 0.
  struct Expected {
    const char* name;
    const char* disk;
    int partition;
    bool loopDisk;
  };
  for (const Expected& e : {Expected{"loop0", "", 0, true}, Expected{"loop0p1", "loop0", 1, false},
                            Expected{"loop0p2", "loop0", 2, false}, Expected{"loop1", "", 0, false},
                            Expected{"loop10", "", 0, true}, Expected{"vda", "", 0, false},
                            Expected{"vda1", "vda", 1, false}}) {
    SCOPED_TRACE(e.name);
    const BlockMedia* m = Find(media, e.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->disk, e.disk);
    EXPECT_EQ(m->partition, e.partition);
    EXPECT_EQ(m->loopDisk, e.loopDisk);
  }
}

TEST(BlockMedia, NoSysfsIsAnError) {
  FakeTree tree;
  std::filesystem::remove_all(tree / "sys");
  std::vector<BlockMedia> media;
  EXPECT_EQ(blockmedia_list(&media), -ENOENT);
}

TEST(BlockMedia, AttachIdentifierIsTheRecordedNameAfterTheTag) {
  FakeTree tree;
  struct Case {
    const char* disk;
    const char* fileName;  // null: the device is not bound
    int rc;
    const char* identifier;
  };
  // The tag must match in case and have something after it. Where -ENOENT is expected, the
  // identifier is not compared.
  const Case cases[] = {
      {"loop0", "vorn:2B1A5F0C-5B8E-4C1D-9F43-0E6D7A1B2C3D", 0,
       "2B1A5F0C-5B8E-4C1D-9F43-0E6D7A1B2C3D"},
      {"loop1", "vorn:another attach", 0, "another attach"},
      {"loop2", "/srv/images/plain.img", -ENOENT, ""},  // attached by another tool
      {"loop3", "vorn:", -ENOENT, ""},                  // a tag with nothing after it
      {"loop4", "VORN:upper", -ENOENT, ""},
      {"loop5", "", -ENOENT, ""},
      {"loop6", nullptr, -ENOENT, ""},
  };
  // All names are set before the first lookup, so an answer taken from the wrong disk would show
  // up as a mismatch.
  for (const Case& c : cases) {
    if (c.fileName != nullptr) tree.SetLoopFileName(c.disk, c.fileName);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disk);
    std::string identifier;
    EXPECT_EQ(blockmedia_attach_identifier(c.disk, &identifier), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(identifier, c.identifier);
    }
  }
}

TEST(BlockMedia, RealReaderOnAPlainFileFindsNoIdentifier) {
  // The real reader asks the loop driver; a plain file is no loop device.
  FakeTree tree;
  tree.AddDisk("loop0", "7:0", true);
  blockmedia_set_file_name_reader(nullptr);
  std::string identifier;
  // Only the sign is checked, since the two disks may fail with different errnos: loop0 is in the
  // tree, while loop9 was never added.
  EXPECT_LT(blockmedia_attach_identifier("loop0", &identifier), 0);
  EXPECT_LT(blockmedia_attach_identifier("loop9", &identifier), 0);
}

// The partitions of the fake sysfs and the tables inside the images are set up separately and have
// to agree. A failed ASSERT in SetUp keeps the test body from running on half a tree.
class ContentHints : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.AddDisk("loop0", "7:0", true);
    // Each partition starts where the one before it ends: 2048 + 32768 = 34816, and 34816 + 32768
    // = 67584.
    tree_.AddPartition("loop0", 1, "259:0", 2048, 32768);
    tree_.AddPartition("loop0", 2, "259:1", 34816, 32768);
    tree_.AddPartition("loop0", 3, "259:2", 67584, 100);  // not in the table
    tree_.AddDisk("loop1", "7:1", true);
    tree_.AddPartition("loop1", 1, "259:3", 2048, 32768);
    // This is the extended partition, type 0x05 in the table. The logical partition 5 lies inside
    // it and starts 2048 sectors further on, at 36864.
    tree_.AddPartition("loop1", 2, "259:4", 34816, 2);
    tree_.AddPartition("loop1", 5, "259:5", 36864, 16384);
    tree_.AddDisk("loop2", "7:2", true);
    tree_.AddDisk("loop3", "7:3", true);
    ASSERT_TRUE(MakeGptImage(tree_ / "gpt.img"));
    ASSERT_TRUE(MakeMbrImage(tree_ / "mbr.img"));
    ASSERT_TRUE(MakeExt4Image(tree_ / "ext4.img"));
    ASSERT_TRUE(MakeBlankImage(tree_ / "blank.img", "8M"));
    tree_.SetDiskImage("loop0", tree_ / "gpt.img");
    tree_.SetDiskImage("loop1", tree_ / "mbr.img");
    tree_.SetDiskImage("loop2", tree_ / "ext4.img");
    tree_.SetDiskImage("loop3", tree_ / "blank.img");
  }

  // GoogleTest makes a new fixture for each test, so a test may delete nodes from the tree without
  // harming the next one.
  FakeTree tree_;
};

TEST_F(ContentHints, WholeDisksGiveTheirTableElseTheirFileSystem) {
  std::vector<BlockMedia> media;
  ASSERT_EQ(blockmedia_list(&media), 0);
  struct Case {
    const char* name;
    const char* hint;  // null: none
  };
  // A partition's hint is its type in the disk's table: a GUID for gpt, a hex byte for dos.
  // loop0p3 has no entry there and gets none, although sysfs lists it. loop2 has no table and
  // falls back to its file system, while the blank loop3 has neither.
  const Case cases[] = {
      {"loop0", "gpt"},
      {"loop0p1", kLinuxFileSystemGuid},
      {"loop0p2", kLinuxFileSystemGuid},
      {"loop0p3", nullptr},
      {"loop1", "dos"},
      {"loop1p1", "0x83"},
      {"loop1p2", "0x05"},
      {"loop1p5", "0x83"},
      {"loop2", "ext4"},
      {"loop3", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BlockMedia* m = Find(media, c.name);
    ASSERT_NE(m, nullptr);
    std::string hint;
    int rc = blockmedia_content(*m, &hint);
    if (c.hint == nullptr) {
      EXPECT_EQ(rc, -ENOENT) << hint;
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(hint, c.hint);
    }
  }
}

// The media are filled in by hand with just the fields set here. Only the whole disk's node is
// removed, yet the partition must fail too, because its hint depends on the disk's node.
TEST_F(ContentHints, AMissingNodeGivesNoHint) {
  std::filesystem::remove(tree_ / "dev/loop0");
  BlockMedia disk;
  disk.name = "loop0";
  BlockMedia partition;
  partition.name = "loop0p1";
  partition.disk = "loop0";
  partition.partition = 1;
  std::string hint;
  EXPECT_EQ(blockmedia_content(disk, &hint), -ENOENT);
  EXPECT_EQ(blockmedia_content(partition, &hint), -ENOENT);
}

}  // namespace
