// The kernel's loop driver, the way the Linux backend uses it: a context and a family of
// loopdev_ functions that answer 0 or -errno and never print. The backend turns the answers
// into the registry's return codes; vorn turns those into messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The connection to the loop driver, and the device one attach made.
struct LoopContext {
  int controlFd = -1;  // /dev/loop-control, opened by loopdev_open_control
  int number = -1;     // the attached device, loopN
  int deviceFd = -1;   // open on /dev/loopN while the context holds the device
};

void loopdev_init(LoopContext* cxt);
// Closes what the context holds; an attached device stays attached.
void loopdev_deinit(LoopContext* cxt);

// /dev/loop-control exists now (asked afresh, not the flag of loopdev_init).
bool loopdev_driver_present();
// Runs /sbin/modprobe loop: an absolute path, no shell, an empty environment, its streams on
// /dev/null. 0 when it exited 0; -EIO when it failed; -errno when it could not be started.
int loopdev_load_driver();
// Waits until /dev/loop-control exists, at most timeoutMs. 0, or -ETIMEDOUT.
int loopdev_wait_for_driver(int timeoutMs);
int loopdev_open_control(LoopContext* cxt);

// Name of the loop device's backing file as the attach recorded it (lo_file_name).
constexpr std::size_t kLoopFileNameMax = 63;

// Binds imageFd to a free loop device with one LOOP_CONFIGURE, under the lock on
// /dev/loop-control, retrying when another process takes the device first. fileName is at most
// kLoopFileNameMax bytes. -EAGAIN when no device could be had.
//
// The device scans partitions (so that the kernel drops them with the disk) and clears itself
// at its last close (LO_FLAGS_AUTOCLEAR): until loopdev_keep_attached, a process that dies
// takes the device with it. With directIo it reads and writes the file with direct I/O, several
// requests out at once, where the kernel can (else as any other); for a file that caches
// nothing itself, such as the plain disk a decryptor serves.
int loopdev_attach(LoopContext* cxt, int imageFd, bool readOnly, const std::string& fileName,
                   bool directIo = false);
// Unbinds the context's device and closes it.
int loopdev_detach(LoopContext* cxt);

// Clears LO_FLAGS_AUTOCLEAR on the device open on fd, so that it stays attached after its last
// close. The rest of its status (the recorded name included) stays as it was. 0, or -errno
// (-ENXIO for a device that is no longer bound).
int loopdev_keep_attached(int fd);

// A partition as the disk's table describes it, in 512-byte sectors.
struct PartitionEntry {
  int number = 0;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  bool extended = false;
  std::string type;  // the GPT type GUID in lower case, or "0x%02x"; empty when none
};

// The partition table on an open disk: its type ("gpt", "dos") and its entries. -ENOENT when
// the disk holds no table.
int loopdev_read_partitions(int fd, std::string* tableType, std::vector<PartitionEntry>* entries);
// Adds every partition of the context's disk that the kernel did not add, then checks that each
// /dev node is the device sysfs names. -EIO for a partition that cannot be added or a node that
// is missing or wrong.
int loopdev_add_partitions(LoopContext* cxt);

// The name of the partition numbered `number` of `disk`: loop0 and 1 give loop0p1.
std::string loopdev_partition_name(const std::string& disk, int number);
