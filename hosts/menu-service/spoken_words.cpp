/*
 * Builds the spoken sentence from an announcement's parts, with trait names from a small table per
 * language.
 */
#include "hosts/menu-service/spoken_words.h"

namespace {

constexpr TraitNames kTraitNames[] = {
    {"en", "button", "selected"},
    {"de", "Schalter", "ausgewählt"},
};

}  // namespace

const TraitNames& TraitNamesFor(const std::string& language) {
  // Only an exact match counts: "de-DE" gets the first row, which must therefore stay English.
  for (const TraitNames& names : kTraitNames) {
    if (language == names.language) return names;
  }
  return kTraitNames[0];
}

std::string SpokenWords(const std::optional<std::string>& label, bool button, bool selected,
                        const std::optional<std::string>& value, const TraitNames& names) {
  std::string words;
  // The comma depends on what is already there, so a missing label leaves none in front: label
  // "Play", a button, no value gives "Play, button".
  auto add = [&words](const std::optional<std::string>& part) {
    if (!part || part->empty()) return;
    if (!words.empty()) words += ", ";
    words += *part;
  };
  add(label);
  if (button) add(names.button);
  if (selected) add(names.selected);
  add(value);
  return words;
}
