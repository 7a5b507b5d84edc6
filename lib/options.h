// One command-line convention for the hosts and tools, on getopt_long: "--name value" and
// "--name=value" alike, "--" ends the options, operands and options in any order, and every
// failure is one line that names the option, for the program to print before it exits with
// kUsageStatus.
#pragma once

#include <string>
#include <vector>

// The exit status of a usage error: an unknown option, a missing or refused value, a wrong
// operand.
constexpr int kUsageStatus = 64;

// One row of a program's table of options.
struct OptionRow {
  const char* name;   // the long name, without "--"
  char letter;        // the short letter, or 0 for none
  const char* value;  // what the value is called in the usage ("PATH"); nullptr: takes none
  const char* help;   // one line for the usage
};

struct GivenOption {
  std::string name;  // the long name, also when given by its letter
  std::string value;
};

struct CommandLine {
  std::vector<GivenOption> options;   // in the order given
  std::vector<std::string> operands;  // in the order given, those after "--" included

  bool has(const std::string& name) const;
  int count(const std::string& name) const;
  // The value given last for the option, or fallback when it was not given.
  std::string value(const std::string& name, const std::string& fallback = {}) const;
};

// Parses the arguments (without the program's name) against the table. False, with a line
// that names the option as given ("unknown option --bogus", "option --port needs a value"),
// for an option the table lacks or abbreviates, a value missing or given to an option that
// takes none. getopt_long keeps its state in globals: call it from one thread at a time, as a
// program does at its start.
bool ParseCommandLine(const std::vector<OptionRow>& table,
                      const std::vector<std::string>& arguments, CommandLine* line,
                      std::string* error);

// argv[1..argc) as strings.
std::vector<std::string> CommandArguments(int argc, char** argv);

// The table as usage lines, one an option: "  -p, --port N  the port to listen on".
std::string OptionsHelp(const std::vector<OptionRow>& table);
