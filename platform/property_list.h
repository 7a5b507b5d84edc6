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

// Writes the XML declaration, <plist version="1.0">, the value and </plist>, indented with tabs.
// Dictionary keys come out in the dictionary's own (byte) order; data as Base64 in lines of 76;
// reals as the shortest text that reads back the same, "nan", "+infinity", "-infinity".
// Fails, giving nothing (out emptied) and a reason in *error, for a value that no element
// carries (a null, a URL, a set...), for a string holding a character XML 1.0 cannot carry (a
// control character other than tab, LF and CR, U+FFFE, U+FFFF, invalid UTF-8), and for
// containers nested deeper than kPropertyListMaxDepth (a mutable container holding itself), rather
// than writing a document no reader accepts. The output lives in wiped memory, sized exactly (the
// writer holds about twice its size at the end), and passes through no other buffer that is not
// wiped: it may hold keys.
bool PropertyListWriteXML(const NSObject& value, WipedBytes& out, std::string* error);
Ref<NSData> PropertyListCreateXMLData(const id& value, std::string* error);

// Limits that bound what a hostile document can make the reader do. maxDepth counts arrays and
// dictionaries inside one another (0 allows a single scalar; the reader never recurses, but
// freeing a value recurses once per level). What the reader builds is bounded by a constant
// times maxBytes.
// The writer and the reader take containers nested this deep and no deeper, so that whatever
// the writer makes, the reader reads.
constexpr std::size_t kPropertyListMaxDepth = 512;

struct PropertyListReadLimits {
  std::size_t maxDepth = kPropertyListMaxDepth;
  std::size_t maxBytes = 16 * 1024 * 1024;
};

// Reads one XML property list: an optional XML declaration and DOCTYPE (without an internal
// subset), then <plist> (version "1.0" or none) holding one value. Gives NSString, NSData,
// NSNumber (boolean, integer or real), NSArray and NSDictionary, all immutable. <date> reads as a
// string of its text, which must have the form YYYY-MM-DDTHH:MM:SSZ; <integer> is decimal or 0x
// hexadecimal, signed 64 bits. Malformed, truncated or hostile input (entity declarations,
// nesting deeper than the limit, integers out of range, bad Base64, a key without a value, a
// key given twice...) gives null and a reason in *error ("line L, column C: ..."); the parser's
// buffers and the reader's own are wiped when freed, since a request may carry keys.
id PropertyListReadXML(const void* bytes, std::size_t length, std::string* error,
                       const PropertyListReadLimits& limits = {});
