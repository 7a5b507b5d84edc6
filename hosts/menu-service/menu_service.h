// The system-menu service stand-in: loads the accessibility bundles, then has the screen reader
// ask each module of a screen description for its label, traits and value.
#pragma once

#include <ostream>
#include <string>
#include <vector>

// menu-service [--bundles DIR] --modules FILE [--speak]
// Exit status: 0; 1 when a bundle failed to load (the others still serve); 2 for a bad command
// line, an unreadable or malformed FILE, an unknown class in it, or a DIR without bundles.
int RunMenuService(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

// The bundles folder used without --bundles: the installed tree's when the program runs from
// one, else the build tree's.
std::string DefaultBundlesFolder();
