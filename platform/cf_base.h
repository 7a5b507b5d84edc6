// What every header of C-style calls shares (the object calls, the user-notification calls), so
// that a file may include any of them together.
#pragma once

using CFOptionFlags = unsigned long;

// Never defined: there is one allocator, the default one, and calls take it only to keep their
// platform's shape.
struct CFAllocator;
using CFAllocatorRef = const CFAllocator*;
inline constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
