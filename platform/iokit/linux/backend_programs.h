// The programs of this backend (vorn-decryptor, vorn-mount) are found beside the running
// program, or in ../libexec/vorn/ from its folder when installed: never through PATH or the
// environment, since vorn runs as root.
#pragma once

#include <string>

// Only a regular file owned by root (or this user) that no one else may write, and that its
// owner may run, is taken. Empty when there is none.
std::string backend_program_path(const std::string& name);

// Only a test binary calls this (it lies elsewhere than the programs): they are then looked for
// in `folder` alone, with the same checks. Empty: beside the running program again.
void backend_programs_set_folder(std::string folder);
