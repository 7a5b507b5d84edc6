// An asset's image file, named by the library's data (resource_path). The path comes from a file
// anyone may have written, so it is opened without following a link and without blocking, only
// as a regular file of bounded size, and only when its first bytes are a known image type.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace photos_sqlite {

// Larger files are treated as no photo.
constexpr std::size_t kMaxResourceFileBytes = 16 * 1024 * 1024;

struct ResourceImage {
  std::string bytes;
  std::string mediaType;  // "image/png", "image/jpeg", "image/gif" or "image/webp"
};

// The image type of the first bytes of a file, or "" when they are none of the known types.
std::string ImageMediaType(const std::string& firstBytes);

// The file's bytes and image type; nullopt when it is a link, no regular file, too large,
// unreadable or no image.
std::optional<ResourceImage> ReadResourceImage(const std::string& path);

}  // namespace photos_sqlite
