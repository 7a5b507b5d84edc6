// SHA-256 in lower-case hex, as asset identifiers and resource_sha256 hold it (libcrypto).
#pragma once

#include <string>
#include <string_view>

namespace photos_sqlite {

// Lower-case hex of the bytes.
std::string HexDigits(const unsigned char* bytes, std::size_t size);
// Empty when libcrypto fails.
std::string Sha256Hex(std::string_view bytes);

}  // namespace photos_sqlite
