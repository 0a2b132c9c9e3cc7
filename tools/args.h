// The one argument parser of the program. Each command describes itself in
// a CommandSpec: its words, its flags (a small table: flag, value, help
// line), which of the common options it takes and how many operands. The
// parser takes "--flag=value" and "--flag value", "--" as the end of the
// options, numbers through the host's one decimal parser, and answers every
// mistake in one style ("karvel cat: --offset needs ...") with exit status 2.
// The help of a command is made from the same rows.
#pragma once

#include "gap_mode.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace karvel_cli {

// Exit statuses.
constexpr int exit_ok = 0;
constexpr int exit_open_failed = 1;
constexpr int exit_usage = 2;
constexpr int exit_read_failed = 3;

enum class Value {
    none,  // a flag: present or not
    text,  // any text
    count, // a whole number from 0 to the flag's max
};

struct Flag {
    const char *name;       // "--offset"
    const char *alias;      // "-o", or null
    Value value;
    const char *value_name; // "N" in the help; null for Value::none
    const char *help;
    int64_t max = INT64_MAX; // of a count
};

// Which of the common options a command takes.
enum class Common {
    plugin,   // --plugin
    demo,     // --plugin, -v
    download, // all: the module's options, --access, --plugin, -v
};

struct CommandSpec {
    const char *name;
    const char *words;       // after "usage: karvel NAME"
    const char *description; // shown under the usage line
    std::vector<Flag> flags;
    Common common;
    const char *operand; // "PATH"; null when the command takes none
    size_t min_operands;
    size_t max_operands;
    // Rules between the command's options: an error message, or empty.
    std::string (*check)(const class ParsedArgs &) = nullptr;
    // The command's own gap mode when none is given, over the module's
    // ("auto"); null: the module's.
    const char *gap_mode_default = nullptr;
};

// What every command that opens a download takes.
struct CommonOptions {
    std::vector<std::pair<std::string, std::string>> module_options; // module option name, value
    std::string access_name = "file";
    std::string plugin;
    bool verbose = false;
    // --gap-mode, when given (auto: the module streams in zero-fill mode and
    // the program fills the gaps as the container survives best).
    std::optional<dl::GapMode> gap_mode;
};

class ParsedArgs {
  public:
    CommonOptions common;
    std::vector<std::string> operands;

    bool has(const char *flag) const { return values_.count(flag) != 0; }
    // The value given last.
    std::optional<std::string> text(const char *flag) const;
    // Every value given, in order.
    std::vector<std::string> texts(const char *flag) const;
    std::optional<int64_t> count(const char *flag) const;

  private:
    friend std::optional<int> parse_args(const CommandSpec &, const std::vector<std::string> &, ParsedArgs *);
    std::map<std::string, std::string> values_;
    std::map<std::string, std::vector<std::string>> all_values_;
};

// Parses the arguments after the command's name. Nothing when the command
// goes on; else the exit status, after the help or one line of error.
std::optional<int> parse_args(const CommandSpec &spec, const std::vector<std::string> &args, ParsedArgs *parsed);

// Prints "karvel NAME: message" on standard error; exit_usage.
int usage_error(const CommandSpec &spec, const std::string &message);

// The help of a command, from its spec; the defaults of the module's options
// as the loaded module registered them.
std::string help_text(const CommandSpec &spec, const CommonOptions &common);

// The usage of the whole program: one line for each row of the command table.
struct CommandRow {
    const char *name;
    const char *summary;
};
std::string program_usage(const std::vector<CommandRow> &rows);

} // namespace karvel_cli
