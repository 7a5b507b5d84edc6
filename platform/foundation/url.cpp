// URLs by RFC 3986: a URI reference (absolute, or relative without a base) is split into its
// five components and each is checked against the grammar; resolution against a base follows
// section 5.2. Our own parser, so that the programs linking the core (vorn, which starts as a
// bare program does and may be linked statically) load no URL library.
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
  kPlain = 1,     // unreserved, sub-delims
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
    if (c != '%' || i + 2 >= text.size() || HexValue(text[i + 1]) < 0 || HexValue(text[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

bool IsScheme(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return false;
  for (char c : text) {
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// An IP-literal's inside, checked loosely: IPv6 digits and separators, or an IPvFuture.
bool IsIpLiteral(std::string_view inside) {
  if (inside.empty()) return false;
  if (inside[0] == 'v' || inside[0] == 'V') return inside.find('.') != std::string_view::npos && Matches(inside, kColon);
  for (char c : inside) {
    if (HexValue(c) < 0 && c != ':' && c != '.') return false;
  }
  return inside.find(':') != std::string_view::npos;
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

// Splits a URI reference into its components (RFC 3986 appendix B) and checks each against
// the grammar; nullopt for text that is no URI reference.
std::optional<UriParts> Split(std::string_view text) {
  UriParts parts;
  std::string_view rest = text;
  std::size_t colon = rest.find_first_of(":/?#");
  if (colon != std::string_view::npos && rest[colon] == ':') {
    // Text before the first ':' that holds no '/', '?' or '#' can only be a scheme.
    if (!IsScheme(rest.substr(0, colon))) return std::nullopt;
    parts.scheme = rest.substr(0, colon);
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("/?#");
    parts.authority = rest.substr(0, end);
    if (!IsAuthority(*parts.authority)) return std::nullopt;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  std::size_t end = rest.find_first_of("?#");
  parts.path = rest.substr(0, end);
  if (!Matches(parts.path, kColon | kAt | kSlash)) return std::nullopt;
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  if (!rest.empty() && rest[0] == '?') {
    end = rest.find('#');
    parts.query = rest.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
    if (!Matches(*parts.query, kColon | kAt | kSlash | kQuestion)) return std::nullopt;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  if (!rest.empty() && rest[0] == '#') {
    parts.fragment = rest.substr(1);
    if (!Matches(*parts.fragment, kColon | kAt | kSlash | kQuestion)) return std::nullopt;
  }
  return parts;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      std::size_t slash = output.rfind('/');
      output.erase(slash == std::string::npos ? 0 : slash);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      std::size_t next = input.find('/', 1);
      output.append(input.substr(0, next));
      input.remove_prefix(next == std::string_view::npos ? input.size() : next);
    }
  }
  return output;
}

// RFC 3986 section 5.3.
std::string Recompose(const std::optional<std::string_view>& scheme, const std::optional<std::string_view>& authority,
                      std::string_view path, const std::optional<std::string_view>& query,
                      const std::optional<std::string_view>& fragment) {
  std::string text;
  if (scheme) text.append(*scheme).append(":");
  if (authority) {
    text.append("//").append(*authority);
  } else if (path.substr(0, 2) == "//") {
    // Removing dot segments can leave "//" at the front of a path without an authority, which
    // would read back as one; "/." keeps the path's meaning.
    text.append("/.");
  }
  text.append(path);
  if (query) text.append("?").append(*query);
  if (fragment) text.append("#").append(*fragment);
  return text;
}

// RFC 3986 section 5.2.2, strict: a reference with a scheme keeps its own path.
std::string Resolve(const UriParts& reference, const UriParts& base) {
  if (reference.scheme) {
    return Recompose(reference.scheme, reference.authority, RemoveDotSegments(reference.path), reference.query,
                     reference.fragment);
  }
  if (reference.authority) {
    return Recompose(base.scheme, reference.authority, RemoveDotSegments(reference.path), reference.query,
                     reference.fragment);
  }
  if (reference.path.empty()) {
    return Recompose(base.scheme, base.authority, base.path, reference.query ? reference.query : base.query,
                     reference.fragment);
  }
  std::string path;
  if (reference.path[0] == '/') {
    path = RemoveDotSegments(reference.path);
  } else {
    // Merge (section 5.2.3): the base path up to its last '/', then the reference's path.
    std::string merged;
    if (base.authority && base.path.empty()) {
      merged = "/" + std::string(reference.path);
    } else {
      std::size_t slash = base.path.rfind('/');
      merged = std::string(slash == std::string_view::npos ? std::string_view() : base.path.substr(0, slash + 1));
      merged.append(reference.path);
    }
    path = RemoveDotSegments(merged);
  }
  return Recompose(base.scheme, base.authority, path, reference.query, reference.fragment);
}

// Percent escapes decoded; false when the result holds a NUL byte.
bool PercentDecode(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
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

NSURL::NSURL(std::string text, Ref<NSURL> base, std::string absolute)
    : text_(std::move(text)), base_(std::move(base)), absolute_(std::move(absolute)) {}

Ref<NSURL> NSURL::URLWithString(std::string_view text) {
  if (!Split(text)) return nullptr;
  std::string copy(text);
  return std::make_shared<NSURL>(copy, nullptr, copy);
}

Ref<NSURL> NSURL::URLWithString(const NSString& text) {
  return URLWithString(std::string_view(text.UTF8String()));
}

Ref<NSURL> NSURL::URLWithString(const NSString& text, const Ref<NSURL>& base) {
  if (!base) return URLWithString(text);
  std::optional<UriParts> reference = Split(text.UTF8String());
  std::optional<UriParts> absoluteBase = Split(base->absolute_);
  if (!reference || !absoluteBase) return nullptr;
  // A base without a scheme cannot resolve anything; keep the text as it is.
  if (!absoluteBase->scheme) return std::make_shared<NSURL>(text.UTF8String(), base, text.UTF8String());
  return std::make_shared<NSURL>(text.UTF8String(), base, Resolve(*reference, *absoluteBase));
}

Ref<NSURL> NSURL::fileURLWithPath(std::string_view path) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text = "file://";
  for (unsigned char c : path) {
    bool plain = IsUnreserved(static_cast<char>(c)) || IsSubDelim(static_cast<char>(c)) || c == '/' || c == ':' ||
                 c == '@';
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
  return NSString::string(absolute_);
}

Ref<NSString> NSURL::scheme() const {
  std::optional<UriParts> parts = Split(absolute_);
  if (!parts || !parts->scheme) return nullptr;
  return NSString::string(*parts->scheme);
}

Ref<NSString> NSURL::host() const {
  std::optional<UriParts> parts = Split(absolute_);
  if (!parts || !parts->authority) return nullptr;
  return NSString::string(HostOf(*parts->authority));
}

Ref<NSString> NSURL::path() const {
  std::optional<UriParts> parts = Split(absolute_);
  if (!parts || parts->path.empty()) return nullptr;
  std::string decoded;
  if (!PercentDecode(parts->path, decoded)) return nullptr;
  // Not NSString::string, which would turn bytes that are no UTF-8 into U+FFFD.
  return std::make_shared<NSString>(std::move(decoded));
}

bool NSURL::isFileURL() const {
  Ref<NSString> name = scheme();
  return name && name->compare(*NSString::string("file"), NSCaseInsensitiveSearch) == NSOrderedSame;
}

std::string NSURL::description() const {
  return base_ ? text_ + " -- " + base_->description() : text_;
}

bool NSURL::isEqual(const NSObject& other) const {
  auto* url = dynamic_cast<const NSURL*>(&other);
  return url != nullptr && url->absolute_ == absolute_;
}

bool NSURL::hasLocalHost() const {
  std::optional<UriParts> parts = Split(absolute_);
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
  if (colon == std::string_view::npos || text[colon] != ':' || !IsScheme(text.substr(0, colon))) return {};
  return text.substr(0, colon);
}
