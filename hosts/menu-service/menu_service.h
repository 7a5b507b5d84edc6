// The system-menu service stand-in: loads the accessibility bundles, then has the screen reader
// ask each module of a screen description for its label, traits and value.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// menu-service [--bundles DIR] --modules FILE [--speak | --speak-to FILE]
// menu-service [--bundles DIR] --serve: module objects read a line at a time from input.
// Without --bundles it loads defaultBundles. Every bundle is first loaded in a trial child, so
// call this while the process has one thread.
// Exit status: 0; 1 when a bundle failed to load (the others still serve), when the output or
// the speech file could not be written; 2 for an unreadable or malformed FILE, an unknown class
// in it, or a DIR without bundles; 64 for a bad command line.
int RunMenuService(const std::vector<std::string>& arguments, const std::string& defaultBundles,
                   std::ostream& out, std::ostream& err, int input = 0);
