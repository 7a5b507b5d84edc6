/*
 * Makes disk images by running command-line tools on plain files, and reads results back.
 * MakeFsImage creates a blank file, has sfdisk write the table, then formats each partition in
 * place at the offset from PartitionOffset, so making an image needs no loop device or mount. The
 * sfdisk script, PartitionOffset and the sizes given to MakeFs describe one layout and must change
 * together. The remaining functions inspect images, paths and the mounts of this process.
 */
#include "tests/platform/iokit/linux/fs_images.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "platform/iokit/linux/automount_rules.h"
#include "tests/platform/iokit/linux/test_support.h"
#include "tests/support/process.h"

namespace {

// The input goes to the tool's standard input, which is how sfdisk gets its script.
bool Run(std::vector<std::string> args, const std::string& input = "") {
  ProcessResult result = RunProcess(args, {.input = input});
  if (result.status != 0) {
    std::fprintf(stderr, "%s failed (%d): %s\n", args[0].c_str(), result.status,
                 result.err.c_str());
    return false;
  }
  return true;
}

bool MakeFs(const std::string& image, std::uint64_t offset, const std::string& size,
            const FsPartition& fs) {
  if (fs.type == "ext4") {
    std::vector<std::string> args = {"/usr/sbin/mkfs.ext4", "-q", "-F", "-E",
                                     "offset=" + std::to_string(offset)};
    if (!fs.label.empty()) args.insert(args.end(), {"-L", fs.label});
    // Without -U mkfs.ext4 would pick a random UUID; "clear" leaves the file system with none.
    args.insert(args.end(), {"-U", fs.uuid.empty() ? "clear" : fs.uuid});
    if (!fs.filesFrom.empty()) args.insert(args.end(), {"-d", fs.filesFrom});
    args.insert(args.end(), {image, size});
    return Run(args);
  }
  if (fs.type == "vfat") {
    // This offset counts sectors where the ext4 one counts bytes: 1048576 becomes 2048.
    std::vector<std::string> args = {"/usr/sbin/mkfs.vfat",
                                     "--offset=" + std::to_string(offset / 512)};
    if (!fs.label.empty()) args.insert(args.end(), {"-n", fs.label});
    if (!fs.uuid.empty()) args.insert(args.end(), {"-i", fs.uuid});
    args.insert(args.end(), {image, size});
    return Run(args);
  }
  return true;
}

// The kernel writes spaces, tabs, newlines and backslashes in mountinfo as a backslash and three
// octal digits, so \040 becomes character 32, a space. A backslash with fewer than three
// characters after it is copied as it is.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 3), nullptr, 8));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

std::uint64_t PartitionOffset(int index) {
  // Partitions start 2048 sectors (1 MiB) in and take 16384 sectors (8 MiB) each, so index 1 is at
  // 18432 * 512 = 9437184, or 9 MiB.
  return (2048u + 16384u * static_cast<unsigned>(index)) * 512u;
}

bool MakeFsImage(const std::string& path, const std::vector<FsPartition>& partitions) {
  std::string script = "label: gpt\n";
  for (std::size_t i = 0; i < partitions.size(); ++i) script += ",8M,L\n";
  // The extra 2 MiB hold the gap before the first partition and the backup GPT at the end: two
  // partitions make 18M.
  std::string size = std::to_string(8 * partitions.size() + 2) + "M";
  if (!MakeBlankImage(path, size) ||
      !Run({"/usr/sbin/sfdisk", "-q", "--no-reread", "--no-tell-kernel", path}, script)) {
    return false;
  }
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    // mkfs.vfat counts its size in KiB.
    if (!MakeFs(path, PartitionOffset(static_cast<int>(i)),
                partitions[i].type == "vfat" ? "8192" : "8M", partitions[i])) {
      return false;
    }
  }
  return true;
}

bool MakeWholeDiskFs(const std::string& path, const FsPartition& fs) {
  return MakeBlankImage(path, "16M") && MakeFs(path, 0, fs.type == "vfat" ? "16384" : "16M", fs);
}

bool CopyPartition(const std::string& image, int index, const std::string& out) {
  // With skip_bytes the skip value is in bytes, while count stays in blocks of 1M.
  return Run({"/usr/bin/dd", "if=" + image, "of=" + out, "bs=1M",
              "skip=" + std::to_string(PartitionOffset(index)), "count=8", "iflag=skip_bytes",
              "status=none"});
}

std::string Ext4FileText(const std::string& fsImage, const std::string& path) {
  ProcessResult result = RunProcess({"/usr/sbin/debugfs", "-R", "cat " + path, fsImage});
  return result.status == 0 ? result.out : std::string();
}

std::string ResolvedPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result, which must be freed; freeing null on
  // failure does nothing.
  char* resolved = realpath(path.c_str(), nullptr);
  std::string text = resolved != nullptr ? resolved : path;
  std::free(resolved);
  return text;
}

std::string MountSkipReason(const std::string& folder) {
  // The backend's own rule, asked about a file of the folder.
  std::string probe = folder + "/trust-probe";
  // O_EXCL makes the open fail if the probe already exists, so the file removed below is one made
  // here.
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot make " + probe;
  std::string untrusted = automount_untrusted_part(fd, probe);
  close(fd);
  unlink(probe.c_str());
  if (untrusted.empty()) return std::string();
  return "nothing in " + folder + " is mounted: " + untrusted +
         " may be changed by someone other than root";
}

std::string UniqueName(const std::string& stem) {
  std::random_device random;
  char hex[8];
  // The mask keeps 24 bits, at most six digits, which fit in the buffer with the final zero.
  std::snprintf(hex, sizeof hex, "%06x", random() & 0xffffffu);
  return stem + hex;
}

std::vector<MountEntry> MountsOf(const std::string& node) {
  std::vector<MountEntry> mounts;
  std::ifstream file("/proc/self/mountinfo");
  for (std::string line; std::getline(file, line);) {
    // A varying number of optional fields comes before the dash, so the file system's fields are
    // found from the separator and not by counting.
    std::size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream left(line.substr(0, dash));
    std::istringstream right(line.substr(dash + 3));
    std::string id, parent, devno, root, target, options, fsType, source, superOptions;
    left >> id >> parent >> devno >> root >> target >> options;
    right >> fsType >> source >> superOptions;
    if (Unescape(source) != node) continue;
    // Both option lists are joined with a comma so that HasOption can search them as one.
    mounts.push_back(MountEntry{Unescape(target), fsType, options + "," + superOptions});
  }
  return mounts;
}

// Whole items are compared, so "ro" does not match "errors=remount-ro".
bool HasOption(const MountEntry& mount, const std::string& option) {
  std::istringstream options(mount.options);
  for (std::string one; std::getline(options, one, ',');) {
    if (one == option) return true;
  }
  return false;
}
