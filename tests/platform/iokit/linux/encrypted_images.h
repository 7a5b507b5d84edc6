// Encrypted images for the backend's tests, made by the format library in this process.
#pragma once

#include <string>

// Writes an encrypted image of `plain` (its size rounded up to 512 with zeros) under the keys
// given as 72 hexadecimal digits. False when it cannot.
bool WriteEncryptedImage(const std::string& path, const std::string& plain,
                         const std::string& keysHex);
