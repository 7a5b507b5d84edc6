#include "lib/options.h"

#include <getopt.h>

#include <algorithm>
#include <string_view>
#include <utility>

namespace {

// getopt_long answers a long option with this plus its row, so that rows without a letter are
// told apart from the letters.
constexpr int kLongBase = 0x100;
// Enough of a refused argument for a person to know it; the rest is not repeated.
constexpr std::size_t kMaxNamed = 128;

// The option as it was given, as one line of plain ASCII: any other byte as \xHH.
std::string Named(std::string_view given) {
  std::string named;
  for (char c : given.substr(0, kMaxNamed)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      named += c;
    } else {
      static const char hex[] = "0123456789ABCDEF";
      named += "\\x";
      named += hex[byte >> 4];
      named += hex[byte & 15];
    }
  }
  if (given.size() > kMaxNamed) named += "...";
  return named;
}

// "--name" of "--name=value".
std::string_view LongPart(const char* element) {
  std::string_view text = element;
  return text.substr(0, text.find('='));
}

std::string OptionName(const std::vector<OptionRow>& table, int code) {
  if (code >= kLongBase && code - kLongBase < static_cast<int>(table.size())) {
    return std::string("--") + table[static_cast<std::size_t>(code - kLongBase)].name;
  }
  return std::string("-") + static_cast<char>(code);
}

// A long option's word names the option only when it spells the whole name: getopt_long takes
// a unique beginning of a name for the name, but the tables are the whole truth of a command
// line, and an abbreviation that works today breaks the day a longer name is added.
bool SpellsWholeName(const char* element, const char* name) {
  std::string_view given = LongPart(element);
  return given.size() >= 2 && given.substr(2) == name;
}

int RowOfLetter(const std::vector<OptionRow>& table, int letter) {
  for (std::size_t row = 0; row < table.size(); ++row) {
    if (table[row].letter != 0 && table[row].letter == letter) return static_cast<int>(row);
  }
  return -1;
}

}  // namespace

bool CommandLine::has(const std::string& name) const {
  return count(name) > 0;
}

int CommandLine::count(const std::string& name) const {
  return static_cast<int>(
      std::count_if(options.begin(), options.end(),
                    [&](const GivenOption& option) { return option.name == name; }));
}

std::string CommandLine::value(const std::string& name, const std::string& fallback) const {
  for (auto option = options.rbegin(); option != options.rend(); ++option) {
    if (option->name == name) return option->value;
  }
  return fallback;
}

bool ParseCommandLine(const std::vector<OptionRow>& table,
                      const std::vector<std::string>& arguments, CommandLine* line,
                      std::string* error) {
  // getopt_long may reorder what it is given: it works on copies, never on the caller's argv.
  std::vector<std::string> words{"program"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  // "-": operands come back in order, wherever they stand, whatever POSIXLY_CORRECT says;
  // ":": a missing value is told apart from an unknown option, and getopt prints nothing.
  std::string letters = "-:";
  std::vector<option> longs;
  for (std::size_t row = 0; row < table.size(); ++row) {
    const OptionRow& entry = table[row];
    longs.push_back({entry.name, entry.value ? required_argument : no_argument, nullptr,
                     kLongBase + static_cast<int>(row)});
    if (entry.letter != 0) {
      letters += entry.letter;
      if (entry.value) letters += ':';
    }
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  CommandLine parsed;
  opterr = 0;
  optind = 0;  // 0, not 1: glibc then forgets all of an earlier parse
  for (;;) {
    int code = getopt_long(argc, argv.data(), letters.c_str(), longs.data(), nullptr);
    if (code == -1) break;
    if (code == 1) {
      parsed.operands.push_back(optarg);
      continue;
    }
    const char* last = argv[static_cast<std::size_t>(optind - 1)];
    if ((code == ':' || code == '?') && optopt >= kLongBase &&
        !SpellsWholeName(last, table[static_cast<std::size_t>(optopt - kLongBase)].name)) {
      *error = "unknown option " + Named(LongPart(last));
      return false;
    }
    if (code == ':') {
      *error = "option " + OptionName(table, optopt) + " needs a value";
      return false;
    }
    if (code == '?') {
      if (optopt >= kLongBase) {
        *error = "option " + OptionName(table, optopt) + " takes no value";
      } else if (optopt != 0) {
        *error = "unknown option -" + Named(std::string(1, static_cast<char>(optopt)));
      } else {
        *error = "unknown option " + Named(LongPart(last));
      }
      return false;
    }
    int row = code >= kLongBase ? code - kLongBase : RowOfLetter(table, code);
    if (row < 0) {
      *error = "unknown option -" + Named(std::string(1, static_cast<char>(code)));
      return false;
    }
    const OptionRow& entry = table[static_cast<std::size_t>(row)];
    if (code >= kLongBase) {
      // The option's own word stands before its value when the value was a word of its own.
      bool separate = optarg != nullptr && optarg == last;
      const char* element = separate ? argv[static_cast<std::size_t>(optind - 2)] : last;
      if (!SpellsWholeName(element, entry.name)) {
        *error = "unknown option " + Named(LongPart(element));
        return false;
      }
    }
    parsed.options.push_back({entry.name, optarg != nullptr && entry.value ? optarg : ""});
  }
  for (int i = optind; i < argc; ++i) parsed.operands.push_back(argv[static_cast<std::size_t>(i)]);
  *line = std::move(parsed);
  return true;
}

std::vector<std::string> CommandArguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string OptionsHelp(const std::vector<OptionRow>& table) {
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const OptionRow& entry : table) {
    std::string head =
        entry.letter != 0 ? std::string("  -") + entry.letter + ", " : std::string("      ");
    head += std::string("--") + entry.name;
    if (entry.value) head += std::string(" ") + entry.value;
    width = std::max(width, head.size());
    heads.push_back(head);
  }
  std::string help;
  for (std::size_t row = 0; row < table.size(); ++row) {
    help += heads[row] + std::string(width - heads[row].size() + 2, ' ') + table[row].help + "\n";
  }
  return help;
}
