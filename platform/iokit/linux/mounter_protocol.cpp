/*
 * Turns a notice into one line of text and back, with a single table of names serving both
 * directions. Writing escapes the fields, so a raw tab can only separate them and a raw newline
 * can only end the line. Reading relies on that: it splits at raw tabs first and undoes the
 * escapes in each part afterwards, since the other order would split a field at a tab of its own.
 */
#include "platform/iokit/linux/mounter_protocol.h"

#include <utility>

namespace {

struct Kind {
  AutomountOutcome outcome;
  std::string_view name;
};

// A new outcome needs a row here: without one mounter_line leaves the kind empty, and the parser
// then matches no row and refuses the line.
constexpr Kind kKinds[] = {
    {AutomountOutcome::Mounted, "mounted"},
    {AutomountOutcome::Failed, "failed"},
    {AutomountOutcome::ImageNotTrusted, "image-not-trusted"},
    {AutomountOutcome::FolderNotTrusted, "folder-not-trusted"},
};

void AppendField(std::string* line, const std::string& field) {
  line->push_back('\t');
  for (char c : field) {
    // The backslash is escaped as well, so that a name holding a literal backslash and t comes
    // back as those two characters and not as a tab.
    switch (c) {
      case '\\': line->append("\\\\"); break;
      case '\t': line->append("\\t"); break;
      case '\n': line->append("\\n"); break;
      default: line->push_back(c);
    }
  }
}

// A field's escapes undone; false for a stray byte or a broken escape.
bool Unescape(std::string_view raw, std::string* field) {
  field->clear();
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\n') return false;
    if (c != '\\') {
      field->push_back(c);
      continue;
    }
    // Steps onto the character after the backslash; a field that ends in a lone backslash has
    // none.
    if (++i == raw.size()) return false;
    if (raw[i] == '\\') {
      field->push_back('\\');
    } else if (raw[i] == 't') {
      field->push_back('\t');
    } else if (raw[i] == 'n') {
      field->push_back('\n');
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string mounter_line(const AutomountNotice& notice) {
  std::string line;
  for (const Kind& kind : kKinds) {
    if (kind.outcome == notice.outcome) line = std::string(kind.name);
  }
  AppendField(&line, notice.node);
  AppendField(&line, notice.path);
  AppendField(&line, notice.reason);
  line.push_back('\n');
  return line;
}

bool mounter_parse_line(std::string_view line, AutomountNotice* notice) {
  if (line.size() > kMounterLineMax) return false;
  // Raw tabs only separate: four parts exactly.
  std::string_view parts[4];
  std::size_t count = 0;
  std::size_t from = 0;
  for (;;) {
    std::size_t tab = line.find('\t', from);
    // Tested before the store: a fourth tab would start a fifth part, past the end of the array.
    if (count == 4) return false;
    parts[count++] =
        line.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from);
    if (tab == std::string_view::npos) break;
    from = tab + 1;
  }
  // Empty fields count as parts: "failed" and three tabs make four, "failed" and two tabs only
  // three.
  if (count != 4) return false;
  const Kind* kind = nullptr;
  for (const Kind& k : kKinds) {
    if (k.name == parts[0]) kind = &k;
  }
  if (kind == nullptr) return false;
  AutomountNotice parsed;
  parsed.outcome = kind->outcome;
  if (!Unescape(parts[1], &parsed.node) || !Unescape(parts[2], &parsed.path) ||
      !Unescape(parts[3], &parsed.reason)) {
    return false;
  }
  *notice = std::move(parsed);
  return true;
}
