// Makes an encrypted disk image from a plain one, streaming it: the plain image is read in
// blocks, never whole, and the encrypted one appears whole under its name or not at all.
#pragma once

#include <string>

// Reads the keys from keyFile (72 hexadecimal digits and at most a newline), or, when it does
// not exist, makes new random keys and writes them there with mode 0600. Writes `encrypted`,
// which must not exist, from `plain` (its size rounded up to 512 with zeros). On failure answers
// false with one line of error text, and leaves no output file, temporary file or new key file.
bool EncryptImage(const std::string& keyFile, const std::string& plain,
                  const std::string& encrypted, std::string* error);
