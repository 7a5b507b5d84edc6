// URLs by RFC 3986: a URI reference (absolute, or relative) is split into its five components
// and each is checked against the grammar; nothing resolves a reference against a base. Our
// own parser, so that the programs linking the core (vorn, which starts as a bare program does
// and may be linked statically) load no URL library.
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>

#include "platform/foundation.h"

namespace {

struct UriParts {
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool IsSubDelim(char c) {
  return c != '\0' && std::strchr("!$&'()*+,;=", c) != nullptr;
}

// What each byte may be in a component: unreserved or sub-delims anywhere, the others only
// where the grammar lets them stand.
enum CharClass : unsigned char {
  kPlain = 1,  // unreserved, sub-delims
  kColon = 2,
  kAt = 4,
  kSlash = 8,
  kQuestion = 16,
};

struct CharClasses {
  unsigned char of[256];
  constexpr CharClasses() : of() {
    for (int c = 'a'; c <= 'z'; ++c) of[c] = kPlain;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = kPlain;
    for (int c = '0'; c <= '9'; ++c) of[c] = kPlain;
    for (char c : {'-', '.', '_', '~', '!', '$', '&', '\'', '(', ')', '*', '+', ',', ';', '='}) {
      of[static_cast<unsigned char>(c)] = kPlain;
    }
    of[static_cast<unsigned char>(':')] = kColon;
    of[static_cast<unsigned char>('@')] = kAt;
    of[static_cast<unsigned char>('/')] = kSlash;
    of[static_cast<unsigned char>('?')] = kQuestion;
  }
};
constexpr CharClasses kCharClasses;

// True when every character is of the allowed classes (plain ones always) and every '%'
// starts a two-digit escape.
bool Matches(std::string_view text, unsigned char allowed) {
  allowed |= kPlain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (kCharClasses.of[c] & allowed) continue;
    if (c != '%' || i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0)
      return false;
    i += 2;
  }
  return true;
}

// The bytes of a scheme after its first letter: letters, digits, '+', '-' and '.'.
struct SchemeBytes {
  bool of[256];
  constexpr SchemeBytes() : of() {
    for (int c = 'a'; c <= 'z'; ++c) of[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) of[c] = true;
    for (int c = '0'; c <= '9'; ++c) of[c] = true;
    for (char c : {'+', '-', '.'}) of[static_cast<unsigned char>(c)] = true;
  }
};
constexpr SchemeBytes kSchemeBytes;

bool IsScheme(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return false;
  const auto at = [&](std::size_t i) -> unsigned {
    return kSchemeBytes.of[static_cast<unsigned char>(text[i])];
  };
  std::size_t i = 1;
  // Four bytes a look, since every URL made is read here first.
  for (; i + 4 <= text.size(); i += 4) {
    if (!(at(i) & at(i + 1) & at(i + 2) & at(i + 3))) return false;
  }
  for (; i < text.size(); ++i) {
    if (!at(i)) return false;
  }
  return true;
}

bool IsHex(char c) {
  return HexValue(c) >= 0;
}

// h16: one to four hexadecimal digits.
bool IsH16(std::string_view text) {
  if (text.empty() || text.size() > 4) return false;
  for (char c : text) {
    if (!IsHex(c)) return false;
  }
  return true;
}

// dec-octet: 0 to 255, without leading zeros.
bool IsDecOctet(std::string_view text) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  if (text.size() > 1 && text[0] == '0') return false;
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value <= 255;
}

bool IsIPv4Address(std::string_view text) {
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if (dot == std::string_view::npos || !IsDecOctet(text.substr(0, dot))) return false;
    text.remove_prefix(dot + 1);
  }
  return IsDecOctet(text);
}

// Counts the 16-bit pieces of h16 groups joined by ':' (none for empty text); the last group of
// the address may be an IPv4 address, which counts two.
bool CountPieces(std::string_view text, bool endsTheAddress, int& pieces) {
  pieces = 0;
  if (text.empty()) return true;
  for (;;) {
    std::size_t colon = text.find(':');
    std::string_view group = text.substr(0, colon);
    if (colon == std::string_view::npos && endsTheAddress &&
        group.find('.') != std::string_view::npos) {
      pieces += 2;
      return IsIPv4Address(group);
    }
    if (!IsH16(group)) return false;
    ++pieces;
    if (colon == std::string_view::npos) return true;
    text.remove_prefix(colon + 1);
  }
}

// IPv6address: eight pieces, or fewer with one "::" standing for the missing ones.
bool IsIPv6Address(std::string_view text) {
  std::size_t gap = text.find("::");
  int pieces = 0;
  if (gap == std::string_view::npos) return CountPieces(text, true, pieces) && pieces == 8;
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  int after = 0;
  return CountPieces(text.substr(0, gap), false, pieces) &&
         CountPieces(text.substr(gap + 2), true, after) && pieces + after <= 7;
}

// IPvFuture: "v", hexadecimal digits, ".", then unreserved, sub-delims or ':'.
bool IsIPvFuture(std::string_view text) {
  if (text.size() < 4 || (text[0] != 'v' && text[0] != 'V')) return false;
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || dot < 2 || dot + 1 == text.size()) return false;
  for (char c : text.substr(1, dot - 1)) {
    if (!IsHex(c)) return false;
  }
  for (char c : text.substr(dot + 1)) {
    if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return false;
  }
  return true;
}

// The inside of an IP-literal (RFC 3986 section 3.2.2).
bool IsIpLiteral(std::string_view inside) {
  return IsIPv6Address(inside) || IsIPvFuture(inside);
}

bool IsAuthority(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!Matches(authority.substr(0, at), kColon)) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos || !IsIpLiteral(host.substr(1, close - 1))) return false;
    host.remove_prefix(close + 1);
    if (host.empty()) return true;
    if (host[0] != ':') return false;
  } else {
    std::size_t colon = host.find(':');
    if (!Matches(host.substr(0, colon), 0)) return false;
    if (colon == std::string_view::npos) return true;
    host.remove_prefix(colon);
  }
  for (char c : host.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The delimiters that split a reference into its components, as bits, so that one look at a
// table finds the next of any set of them (a byte at a time; no call per character).
enum Delimiter : unsigned char {
  kAtColon = 1,
  kAtSlash = 2,
  kAtQuestion = 4,
  kAtHash = 8,
};

struct Delimiters {
  unsigned char of[256];
  constexpr Delimiters() : of() {
    of[static_cast<unsigned char>(':')] = kAtColon;
    of[static_cast<unsigned char>('/')] = kAtSlash;
    of[static_cast<unsigned char>('?')] = kAtQuestion;
    of[static_cast<unsigned char>('#')] = kAtHash;
  }
};
constexpr Delimiters kDelimiters;

std::size_t FindDelimiter(std::string_view text, unsigned char set) {
  const auto at = [&](std::size_t i) -> unsigned {
    return kDelimiters.of[static_cast<unsigned char>(text[i])];
  };
  std::size_t start = 0;
  // Four bytes a look past those that hold none of the set.
  while (start + 4 <= text.size() &&
         ((at(start) | at(start + 1) | at(start + 2) | at(start + 3)) & set) == 0) {
    start += 4;
  }
  for (std::size_t i = start; i < text.size(); ++i) {
    if (kDelimiters.of[static_cast<unsigned char>(text[i])] & set) return i;
  }
  return std::string_view::npos;
}

// The end of a component that runs from the front of `text` to the first byte of the `ends`
// delimiters (or to the text's end), in one walk that also checks it: every byte before the end
// of the allowed classes (plain ones always), every '%' starting a two-digit escape. False for a
// component that breaks these rules.
bool ComponentEnd(std::string_view text, unsigned char allowed, unsigned char ends,
                  std::size_t* end) {
  allowed |= kPlain;
  std::size_t i = 0;
  const auto ok = [&](std::size_t at) {
    return (kCharClasses.of[static_cast<unsigned char>(text[at])] & allowed) != 0;
  };
  while (i < text.size()) {
    // Four bytes a look over a run of allowed ones.
    while (i + 4 <= text.size() && ok(i) && ok(i + 1) && ok(i + 2) && ok(i + 3)) i += 4;
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (kCharClasses.of[c] & allowed) {
      ++i;
      continue;
    }
    if (kDelimiters.of[c] & ends) break;
    if (c != '%' || i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0)
      return false;
    i += 3;
  }
  *end = i;
  return true;
}

// The end of an authority (the first '/', '?' or '#'), checked. Most are a plain host name,
// found and checked in one walk; one with user information, a port, an IP literal or an escape
// is checked part by part.
bool AuthorityEnd(std::string_view text, std::size_t* end) {
  const auto at = [&](std::size_t i) -> unsigned {
    return kCharClasses.of[static_cast<unsigned char>(text[i])];
  };
  std::size_t i = 0;
  // Each class is one bit, so four bytes are plain when their classes' common bits are kPlain.
  while (i + 4 <= text.size() && (at(i) & at(i + 1) & at(i + 2) & at(i + 3)) == kPlain) i += 4;
  while (i < text.size() && at(i) == kPlain) ++i;
  if (i == text.size() ||
      (kDelimiters.of[static_cast<unsigned char>(text[i])] & (kAtSlash | kAtQuestion | kAtHash))) {
    *end = i;
    return true;
  }
  i = FindDelimiter(text, kAtSlash | kAtQuestion | kAtHash);
  *end = i == std::string_view::npos ? text.size() : i;
  return IsAuthority(text.substr(0, *end));
}

// Splits a URI reference into its components (RFC 3986 appendix B) and checks each against
// the grammar; nullopt for text that is no URI reference.
std::optional<UriParts> Split(std::string_view text) {
  UriParts parts;
  std::string_view rest = text;
  std::size_t colon = FindDelimiter(rest, kAtColon | kAtSlash | kAtQuestion | kAtHash);
  if (colon != std::string_view::npos && rest[colon] == ':') {
    // Text before the first ':' that holds no '/', '?' or '#' can only be a scheme.
    if (!IsScheme(rest.substr(0, colon))) return std::nullopt;
    parts.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  std::size_t end = 0;
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    if (!AuthorityEnd(rest, &end)) return std::nullopt;
    parts.authority = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (!ComponentEnd(rest, kColon | kAt | kSlash, kAtQuestion | kAtHash, &end)) return std::nullopt;
  parts.path = rest.substr(0, end);
  rest.remove_prefix(end);
  if (!rest.empty() && rest[0] == '?') {
    rest.remove_prefix(1);
    if (!ComponentEnd(rest, kColon | kAt | kSlash | kQuestion, kAtHash, &end)) return std::nullopt;
    parts.query = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  if (!rest.empty() && rest[0] == '#') {
    rest.remove_prefix(1);
    if (!ComponentEnd(rest, kColon | kAt | kSlash | kQuestion, 0, &end)) return std::nullopt;
    parts.fragment = rest;
  }
  return parts;
}

// Percent escapes decoded; false when the result holds a NUL byte.
bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      char c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      if (c == '\0') return false;
      out += c;
      i += 2;
    } else {
      out += text[i];
    }
  }
  return true;
}

// The host of an authority: without user information, port or an IP-literal's brackets.
std::string_view HostOf(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    std::size_t close = authority.find(']');
    return authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

Ref<NSURL> NSURL::URLWithString(std::string_view text) {
  if (!Split(text)) return nullptr;
  return std::make_shared<NSURL>(Made(), NSString::string(text));
}

Ref<NSURL> NSURL::URLWithString(const NSString& text) {
  if (!Split(text.UTF8String())) return nullptr;
  return std::make_shared<NSURL>(Made(), text.copy());  // the string itself when it is immutable
}

Ref<NSURL> NSURL::URLWithString(const Ref<NSString>& text) {
  if (!text || !Split(text->UTF8String())) return nullptr;
  return std::make_shared<NSURL>(Made(), copy(text));
}

Ref<NSURL> NSURL::fileURLWithPath(std::string_view path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string absolute;
  if (path.empty() || path[0] != '/') {
    // A file URL names an absolute path: a relative one is taken in the working folder, not
    // read as a host.
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) == nullptr || folder[0] != '/') return nullptr;
    absolute = folder;
    if (absolute.back() != '/') absolute += '/';
  }
  absolute.append(path);
  std::string text = "file://";
  for (unsigned char c : absolute) {
    bool plain = IsUnreserved(static_cast<char>(c)) || IsSubDelim(static_cast<char>(c)) ||
                 c == '/' || c == ':' || c == '@';
    if (plain) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += digits[c >> 4];
      text += digits[c & 0xF];
    }
  }
  return URLWithString(text);
}

Ref<NSString> NSURL::absoluteString() const {
  return absolute_;
}

Ref<NSString> NSURL::scheme() const {
  std::optional<UriParts> parts = Split(absoluteText());
  if (!parts || !parts->scheme) return nullptr;
  return NSString::string(*parts->scheme);
}

Ref<NSString> NSURL::host() const {
  std::optional<UriParts> parts = Split(absoluteText());
  if (!parts || !parts->authority) return nullptr;
  return NSString::string(HostOf(*parts->authority));
}

Ref<NSString> NSURL::path() const {
  std::string decoded = fileSystemPath();
  return decoded.empty() ? nullptr : NSString::string(decoded);
}

std::string NSURL::fileSystemPath() const {
  std::optional<UriParts> parts = Split(absoluteText());
  if (!parts || parts->path.empty()) return {};
  std::string decoded;
  if (!PercentDecode(parts->path, decoded)) return {};
  return decoded;
}

bool NSURL::isFileURL() const {
  Ref<NSString> name = scheme();
  return name && name->compare(*NSString::string("file"), NSCaseInsensitiveSearch) == NSOrderedSame;
}

std::string NSURL::description() const {
  return absoluteText();
}

bool NSURL::isEqual(const NSObject& other) const {
  auto* url = dynamic_cast<const NSURL*>(&other);
  return url != nullptr && url->absoluteText() == absoluteText();
}

std::size_t NSURL::hash() const {
  return std::hash<std::string>()(absoluteText());
}

bool NSURL::hasLocalHost() const {
  std::optional<UriParts> parts = Split(absoluteText());
  if (!parts) return false;
  if (!parts->authority) return true;
  std::string_view host = HostOf(*parts->authority);
  static constexpr std::string_view kLocalhost = "localhost";
  if (host.empty()) return true;
  if (host.size() != kLocalhost.size()) return false;
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLocalhost[i]) return false;
  }
  return true;
}

std::string_view NSURL::schemeOf(std::string_view text) {
  std::size_t colon = text.find_first_of(":/?#");
  if (colon == std::string_view::npos || text[colon] != ':' || !IsScheme(text.substr(0, colon)))
    return {};
  return text.substr(0, colon);
}
