// Property lists in the XML format, version 1.0: the writer of the attach request and the
// reader of defaults, string tables, Info.plist files and the requests the disk-image driver
// receives. Values are the object library's strings, data, numbers (booleans, integers, reals),
// arrays and dictionaries.
#pragma once

#include <cstddef>
#include <string>

#include "platform/foundation.h"

enum CFPropertyListFormat : long {
  kCFPropertyListXMLFormat_v1_0 = 100,
};

// Writes the XML declaration, <plist version="1.0">, the value and </plist>. Dictionary keys
// come out in the dictionary's own (byte) order. Fails, giving nothing and a reason in *error,
// for a value that no element carries (a null, a URL, a set...) and for a string holding a
// character XML 1.0 cannot carry, rather than writing a document no reader accepts. The output
// lives in wiped memory: it may hold keys.
bool PropertyListWriteXML(const NSObject& value, WipedBytes& out, std::string* error);
Ref<NSData> PropertyListCreateXMLData(const id& value, std::string* error);

// Limits that bound what a hostile document can make the reader do.
struct PropertyListReadLimits {
  std::size_t maxDepth = 64;
  std::size_t maxBytes = 64 * 1024 * 1024;
};

// Reads one XML property list. Malformed, truncated or hostile input (entity declarations,
// nesting deeper than the limit, integers out of range, bad Base64, a key without a value...)
// gives null and a reason in *error; the parser's buffers are wiped when freed, since a request
// may carry keys.
id PropertyListReadXML(const void* bytes, std::size_t length, std::string* error,
                       const PropertyListReadLimits& limits = {});
