// The words the screen reader speaks for a module, from its announcement's parts. Plain text
// only, so that the home screen speaks the same words as the service.
#pragma once

#include <optional>
#include <string>

// The service's own string table for the names the screen reader speaks for the traits.
struct TraitNames {
  const char* language;  // the table's language, also the voice the words are spoken in
  const char* button;
  const char* selected;
};
// The table of the language; English for a language the service has no table for.
const TraitNames& TraitNamesFor(const std::string& language);

// The words the screen reader speaks for a module: its label, the name of each trait it has
// (button, then selected), its value; null and empty ones left out, joined with ", ".
std::string SpokenWords(const std::optional<std::string>& label, bool button, bool selected,
                        const std::optional<std::string>& value, const TraitNames& names);
