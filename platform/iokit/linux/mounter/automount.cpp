#include "platform/iokit/linux/mounter/automount.h"

#include <blkid.h>
#include <fcntl.h>
#include <libmount.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string_view>
#include <vector>

#include "platform/automount.h"
#include "platform/iokit/linux/block_media.h"
#include "platform/iokit/linux/host_path.h"
#include "platform/iokit/linux/loop_device.h"

namespace {

// /media/NAME-2 up to this suffix; past it the medium is not mounted.
constexpr int kLastSuffix = 1000;

constexpr std::string_view kAllowedTypes[] = {
    "ext2", "ext3", "ext4", "xfs", "btrfs", "squashfs", "erofs", "vfat", "exfat", "iso9660", "udf"};
constexpr std::string_view kReadOnlyTypes[] = {"squashfs", "erofs", "iso9660", "udf"};

template <std::size_t N>
bool OneOf(const std::string& type, const std::string_view (&types)[N]) {
  for (std::string_view t : types) {
    if (type == t) return true;
  }
  return false;
}

bool IsExt(const std::string& type) {
  return type == "ext2" || type == "ext3" || type == "ext4";
}

std::string Parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// /media, made (0755) when missing, open, and with every folder on its resolved path root's
// alone. The descriptor, or -1 with *refused naming the folder and *reason set when it is not
// safe or cannot be had.
int OpenMedia(std::string* refused, std::string* reason) {
  std::string media = hostpath("/media");
  *refused = media;
  bool made = mkdir(media.c_str(), 0755) == 0;
  // /media may be a link: the folders on its resolved path are what is checked.
  int fd = open(media.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::strerror(errno);
    return -1;
  }
  if (made) fchmod(fd, 0755);
  std::string resolved = automount_resolved(media);
  struct stat opened;
  struct stat named;
  if (resolved.empty() || fstat(fd, &opened) != 0 || stat(resolved.c_str(), &named) != 0 ||
      !SameFile(opened, named)) {
    *reason = "it changed while it was looked at";
    close(fd);
    return -1;
  }
  if (std::string folder = automount_untrusted_folder(resolved, false); !folder.empty()) {
    *refused = folder;
    *reason = "not owned by root, or others may write it";
    close(fd);
    return -1;
  }
  return fd;
}

// A medium of the disk and what libblkid finds on it.
struct Medium {
  std::string name;  // loop0p1
  std::string type;
  std::string label;
  std::string uuid;
  bool readOnly = false;
};

std::string Value(blkid_probe probe, const char* name) {
  const char* value = nullptr;
  std::size_t length = 0;
  if (blkid_probe_lookup_value(probe, name, &value, &length) != 0 || value == nullptr)
    return std::string();
  // The length counts the terminating NUL.
  return std::string(value, length > 0 && value[length - 1] == '\0' ? length - 1 : length);
}

void Probe(Medium* medium) {
  int fd = open(hostpath("/dev/" + medium->name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return;
  int ro = 0;
  if (ioctl(fd, BLKROGET, &ro) == 0 && ro != 0) medium->readOnly = true;
  blkid_probe probe = blkid_new_probe();
  if (probe != nullptr && blkid_probe_set_device(probe, fd, 0, 0) == 0) {
    blkid_probe_enable_partitions(probe, 0);
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe,
                                      BLKID_SUBLKS_TYPE | BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID);
    // An ambivalent result (two file systems' signatures) is no file system to mount.
    if (blkid_do_safeprobe(probe) == 0) {
      medium->type = Value(probe, "TYPE");
      medium->label = Value(probe, "LABEL");
      medium->uuid = Value(probe, "UUID");
    }
  }
  if (probe != nullptr) blkid_free_probe(probe);
  close(fd);
}

// The whole disk when it holds no partition table, else each partition that can hold a file
// system (not the stub of an extended one).
std::vector<Medium> MediaOf(int number) {
  std::string disk = "loop" + std::to_string(number);
  std::vector<Medium> media;
  int fd = open(hostpath("/dev/" + disk).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return media;
  std::string table;
  std::vector<PartitionEntry> entries;
  int rc = loopdev_read_partitions(fd, &table, &entries);
  close(fd);
  if (rc == -ENOENT) {
    media.push_back(Medium{disk, {}, {}, {}, false});
  } else if (rc == 0) {
    for (const PartitionEntry& entry : entries) {
      if (entry.extended || entry.size == 0) continue;
      media.push_back(Medium{loopdev_partition_name(disk, entry.number), {}, {}, {}, false});
    }
  }
  for (Medium& medium : media) Probe(&medium);
  return media;
}

// Makes /media/NAME, or NAME-2, NAME-3... when it is taken. The name made, or empty.
std::string MakeFolder(int mediaFd, const std::string& name, int* error) {
  for (int suffix = 1; suffix <= kLastSuffix; ++suffix) {
    std::string candidate = suffix == 1 ? name : name + "-" + std::to_string(suffix);
    if (mkdirat(mediaFd, candidate.c_str(), 0755) == 0) return candidate;
    if (errno != EEXIST) {
      *error = errno;
      return std::string();
    }
  }
  *error = EEXIST;
  return std::string();
}

std::string Options(const Medium& medium, bool readOnly) {
  std::string options = "nosuid,nodev";
  if (IsExt(medium.type)) options += ",errors=remount-ro";
  if (readOnly || medium.readOnly || OneOf(medium.type, kReadOnlyTypes)) options += ",ro";
  return options;
}

// Mounts the medium on the folder open on folderFd. 0, or the mount's errno with the library's
// reason.
int Mount(const Medium& medium, int folderFd, bool readOnly, std::string* reason) {
  struct libmnt_context* cxt = mnt_new_context();
  if (cxt == nullptr) {
    *reason = std::strerror(ENOMEM);
    return ENOMEM;
  }
  std::string source = hostpath("/dev/" + medium.name);
  // The folder is reached through its descriptor, so nothing swapped in on the path since it
  // was made can redirect the mount; the path is therefore never resolved again.
  std::string target = "/proc/self/fd/" + std::to_string(folderFd);
  mnt_context_disable_helpers(cxt, 1);
  mnt_context_disable_canonicalize(cxt, 1);
  mnt_context_disable_mtab(cxt, 1);
  mnt_context_set_optsmode(cxt, MNT_OMODE_NOTAB);
  mnt_context_set_source(cxt, source.c_str());
  mnt_context_set_target(cxt, target.c_str());
  mnt_context_set_fstype(cxt, medium.type.c_str());
  mnt_context_set_options(cxt, Options(medium, readOnly).c_str());
  int rc = mnt_context_mount(cxt);
  int error = 0;
  if (rc != 0 || mnt_context_get_status(cxt) != 1) {
    error = mnt_context_get_syscall_errno(cxt);
    if (error == 0) error = rc > 0 ? rc : (rc < 0 ? -rc : EIO);
    char text[512] = "";
    mnt_context_get_excode(cxt, rc, text, sizeof text);
    *reason = text[0] != '\0' ? text : std::strerror(error);
  }
  mnt_free_context(cxt);
  return error;
}

void Notify(AutomountOutcome outcome, const std::string& node, const std::string& path,
            const std::string& reason) {
  AutomountNotice notice;
  notice.outcome = outcome;
  notice.node = node;
  notice.path = path;
  notice.reason = reason;
  AutomountNotify(notice);
}

void MountMedium(int mediaFd, const Medium& medium, bool readOnly) {
  std::string node = hostpath("/dev/" + medium.name);
  int error = 0;
  std::string name =
      MakeFolder(mediaFd, automount_folder_name(medium.label, medium.uuid, medium.name), &error);
  if (name.empty()) {
    Notify(AutomountOutcome::Failed, node, std::string(), std::strerror(error));
    return;
  }
  std::string reason;
  int folder = openat(mediaFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) {
    error = errno;
    reason = std::strerror(error);
  } else {
    // The mode asked of mkdirat is cut by the umask.
    fchmod(folder, 0755);
    error = Mount(medium, folder, readOnly, &reason);
    close(folder);
  }
  if (error == 0) {
    Notify(AutomountOutcome::Mounted, node, hostpath("/media/" + name), std::string());
    return;
  }
  unlinkat(mediaFd, name.c_str(), AT_REMOVEDIR);
  // A type this kernel cannot mount (its module is absent) is left alone without a word.
  if (error != ENODEV) Notify(AutomountOutcome::Failed, node, std::string(), reason);
}

bool OnDevice(const char* source, const std::set<dev_t>& devices) {
  if (source == nullptr) return false;
  std::string_view text(source);
  std::string dev = hostpath("/dev/");
  // Only device nodes are looked at: a source such as a network share is never touched.
  if (text.rfind("/dev/", 0) != 0 && text.rfind(dev, 0) != 0) return false;
  struct stat st;
  return stat(source, &st) == 0 && S_ISBLK(st.st_mode) && devices.count(st.st_rdev) != 0;
}

}  // namespace

void automount_mount_disk(int number, const AutomountPlan& plan) {
  if (!plan.wanted) return;
  std::string disk = hostpath("/dev/loop" + std::to_string(number));
  // Only what holds a file system to mount is worth a word when the image is not safe.
  std::vector<Medium> media = MediaOf(number);
  bool any = false;
  for (const Medium& medium : media) any = any || OneOf(medium.type, kAllowedTypes);
  if (!any) return;
  if (!plan.untrusted.empty()) {
    Notify(AutomountOutcome::ImageNotTrusted, disk, plan.untrusted, std::string());
    return;
  }
  std::string refused;
  std::string reason;
  int mediaFd = OpenMedia(&refused, &reason);
  if (mediaFd < 0) {
    Notify(AutomountOutcome::FolderNotTrusted, disk, refused, reason);
    return;
  }
  for (const Medium& medium : media) {
    if (OneOf(medium.type, kAllowedTypes)) MountMedium(mediaFd, medium, plan.readOnly);
  }
  close(mediaFd);
}

int automount_unmount_disk(const std::string& disk, dev_t devno) {
  std::set<dev_t> devices = {devno};
  std::vector<BlockMedia> all;
  if (blockmedia_list(&all) == 0) {
    for (const BlockMedia& m : all) {
      if (m.disk == disk && m.devno != 0) devices.insert(m.devno);
    }
  }
  struct libmnt_table* table = mnt_new_table_from_file("/proc/self/mountinfo");
  if (table == nullptr) return -EIO;
  std::string media = automount_resolved(hostpath("/media"));
  std::vector<std::string> inMedia;
  bool elsewhere = false;
  // The newest first, so that a mount stacked on another goes before the one below it.
  struct libmnt_iter* iter = mnt_new_iter(MNT_ITER_BACKWARD);
  struct libmnt_fs* fs = nullptr;
  while (iter != nullptr && mnt_table_next_fs(table, iter, &fs) == 0) {
    if (!OnDevice(mnt_fs_get_source(fs), devices)) continue;
    const char* target = mnt_fs_get_target(fs);
    std::string where = target != nullptr ? target : "";
    if (!media.empty() && where != media && Parent(where) == media) {
      inMedia.push_back(where);
    } else {
      elsewhere = true;
    }
  }
  if (iter != nullptr) mnt_free_iter(iter);
  mnt_unref_table(table);
  if (elsewhere) return -EBUSY;
  if (inMedia.empty()) return 0;

  int mediaFd = open(media.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& where : inMedia) {
    if (umount2(where.c_str(), UMOUNT_NOFOLLOW) != 0) {
      int error = errno;
      // EINVAL: no longer a mount point, unmounted meanwhile by someone else.
      if (error != EINVAL) {
        if (mediaFd >= 0) close(mediaFd);
        return -error;
      }
    }
    if (mediaFd >= 0) unlinkat(mediaFd, where.substr(media.size() + 1).c_str(), AT_REMOVEDIR);
  }
  if (mediaFd >= 0) close(mediaFd);
  return 0;
}
