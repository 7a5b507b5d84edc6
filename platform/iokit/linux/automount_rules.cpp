/*
 * Judges trust from owner, mode bits and inode, and turns a medium's label into a folder name. An
 * image is checked first through its open descriptor, then its path must resolve to that same
 * file, and last the folders above it are walked up to the root. The trust checks answer with the
 * offending path, so an empty string means that none was found.
 */
#include "platform/iokit/linux/automount_rules.h"

#include <sys/stat.h>

#include <cstdlib>

namespace {

constexpr std::size_t kFolderNameMax = 64;

// Owned by root and writable by no one else; a sticky folder may be writable by all, since no
// one can take root's entry out of it.
bool RootOnly(const struct stat& st, bool stickyAllowed) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return stickyAllowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

std::string Parent(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// An inode number is unique only within its device, so both must agree.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

std::string automount_resolved(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string text(resolved);
  std::free(resolved);
  return text;
}

std::string automount_untrusted_folder(std::string folder, bool stickyAllowed) {
  for (;;) {
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !RootOnly(st, stickyAllowed))
      return folder;
    // Parent("/") is "/" again, so the walk must stop here; folder has to be absolute to reach it.
    if (folder == "/") return std::string();
    folder = Parent(folder);
  }
}

std::string automount_untrusted_part(int imageFd, const std::string& path) {
  struct stat opened;
  // The sticky bit excuses folders only: an image of mode 0660 is named even when root owns it.
  if (fstat(imageFd, &opened) != 0 || !RootOnly(opened, false)) return path;
  std::string resolved = automount_resolved(path);
  struct stat named;
  if (resolved.empty() || stat(resolved.c_str(), &named) != 0 || !SameFile(opened, named))
    return path;
  return automount_untrusted_folder(Parent(resolved), true);
}

std::string automount_folder_name(const std::string& label, const std::string& uuid,
                                  const std::string& node) {
  std::string name = !label.empty() ? label : !uuid.empty() ? uuid : node;
  if (name.size() > kFolderNameMax) name.resize(kFolderNameMax);
  // Works on bytes, so a two-byte UTF-8 letter becomes "__".
  for (char& c : name) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == '-';
    if (!safe) c = '_';
  }
  if (!name.empty() && name[0] == '.') name[0] = '_';
  return name;
}
