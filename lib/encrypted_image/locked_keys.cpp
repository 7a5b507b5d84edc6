/*
 * Holds one ImageKeys in a private anonymous page; keys_ is set only after mlock succeeds, so a
 * null pointer stands for failure and makes the destructor and wipe do nothing.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "lib/encrypted_image.h"

namespace {

std::size_t PageSize() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

}  // namespace

LockedKeys::LockedKeys() {
  std::size_t size = PageSize();
  void* page = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  // A page that cannot be locked could reach swap: no keys then.
  if (mlock(page, size) != 0) {
    munmap(page, size);
    return;
  }
  madvise(page, size, MADV_DONTDUMP);
  // A forked child finds zeros here instead of the keys.
  madvise(page, size, MADV_WIPEONFORK);
  keys_ = static_cast<ImageKeys*>(page);
}

LockedKeys::~LockedKeys() {
  if (keys_ == nullptr) return;
  std::size_t size = PageSize();
  // Wiped before munlock, while the page still cannot be swapped out.
  explicit_bzero(keys_, size);
  munlock(keys_, size);
  munmap(keys_, size);
}

void LockedKeys::wipe() {
  if (keys_ != nullptr) explicit_bzero(keys_, sizeof *keys_);
}
