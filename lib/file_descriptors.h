// Small helpers for the standard descriptors and whole writes, shared by every program of the
// project (hosts, tools and their backends).
#pragma once

#include <string_view>

// Opens /dev/null read-only on each of descriptors 0, 1 and 2 that is closed, so that a later
// open never receives descriptor 1 and the output meant for stdout. Read-only, so that a write
// to a closed stdout still fails and is reported. Call first thing in main. Returns false when
// a closed descriptor could not be filled (the caller should then exit non-zero).
bool OpenNullOnClosedStandardDescriptors();

// Writes all of `bytes` to `fd`, going on after EINTR and partial writes. Returns false on any
// error, including a write that accepts nothing; errno then says why (EIO for a zero write).
bool WriteAll(int fd, std::string_view bytes);
