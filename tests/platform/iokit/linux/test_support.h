// Helpers shared by the Linux backend's tests: disk images made with the system's own tools,
// and whether this machine can attach them.
#pragma once

#include <string>

// Images, made with truncate, sfdisk and mkfs.ext4. Each answers false (and says why on
// stderr) when the tool is missing or fails.
bool MakeBlankImage(const std::string& path, const std::string& size);
// Two partitions of 16 MiB, both of the Linux file system type.
bool MakeGptImage(const std::string& path);
// A primary partition of type 0x83, an extended one, and a logical one inside it.
bool MakeMbrImage(const std::string& path);
bool MakeExt4Image(const std::string& path);

// A reason to skip when the machine cannot attach images, or empty.
std::string LoopSkipReason();

// The types the images above carry, as their content hints spell them.
constexpr const char* kLinuxFileSystemGuid = "0fc63daf-8483-4772-8e79-3d69d8477de4";
