/*
 * Turns a command's arguments into a ParsedArgs and prints usage, help and errors from the same
 * rows of flags. parse_args looks each option up in the command's own flags, then in the common
 * ones. take_common stores a common option in parsed->common; the others go into the maps that
 * text, texts and count read. Operand counts and the command's own check come last, once
 * everything is stored. An exit status as the result means the command must end there.
 */
#include "args.h"

#include "host.h"
#include "common.h"
#include "text.h"

#include <algorithm>
#include <iostream>

namespace karvel_cli {

namespace {

// The common options, as rows of the same table as a command's own.
const Flag module_flags[] = {
    {"--gap-mode", nullptr, Value::text, "MODE",
     "what the stream does with the missing ranges: remove leaves them out, skip\n"
     "passes over them (offsets stay the part file's, so the size counts them\n"
     "though their bytes never come), zero delivers them as zero bytes, auto as\n"
     "zero but filled as the container survives best (MPEG-TS: null packets)"},
    {"--file-caching", nullptr, Value::count, "MS",
     "the caching delay, in milliseconds, that the stream asks the player to keep", INT32_MAX},
    {"--file-cat", nullptr, Value::text, "LIST", "comma-separated files that continue the part file (a split download)"},
    {"--access", nullptr, Value::text, "NAME",
     "the name the module is opened under, as a host asks for it: file (seekable),\n"
     "stream (read straight through, never sought), ..."},
};
const Flag plugin_flag = {"--plugin", nullptr, Value::text, "FILE", "the module library to load"};
const Flag verbose_flag = {"-v", "--verbose", Value::none, nullptr, "show the module's debug messages"};
// Kept out of the lists that common_flags builds, so the tables of options do not show it;
// parse_args tries it only after both lists have failed.
const Flag help_flag = {"--help", "-h", Value::none, nullptr, "show this help"};std::vector<Flag> common_flags(Common common)
{
    std::vector<Flag> flags;
    // The sets are nested: download takes everything, demo only --plugin and -v, plugin only
    // --plugin.
    if (common == Common::download) {
        for (const Flag &flag : module_flags)
            flags.push_back(flag);
    }
    flags.push_back(plugin_flag);
    if (common != Common::plugin)
        flags.push_back(verbose_flag);
    return flags;
}

// Matches whole words only, so -ofile is not read as -o with a value. The result points into
// flags, which must outlive it.
const Flag *find_flag(const std::vector<Flag> &flags, const std::string &word)
{
    for (const Flag &flag : flags) {
        if (word == flag.name || (flag.alias != nullptr && word == flag.alias))
            return &flag;
    }
    return nullptr;
}

// Applies a common option; false when the flag is not one.
bool take_common(const Flag &flag, const std::string &value, CommonOptions *common)
{
    // This is the row's name and not the word typed, so --verbose arrives here as -v.
    const std::string name = flag.name;
    if (name == "--access") {
        common->access_name = value;
    } else if (name == "--plugin") {
        common->plugin = value;
    } else if (name == "-v") {
        common->verbose = true;
    } else if (name == "--gap-mode") {
        // Only a mode of the table comes here (parse_args refuses others).
        common->gap_mode = dl::gap_mode_named(value);
        common->module_options.emplace_back(
            "gap-mode", common->gap_mode ? std::to_string(dl::row_of(*common->gap_mode).module_value) : value);
    } else if (name == "--file-caching" || name == "--file-cat") {
        // The module's option is the flag without its two dashes: --file-cat becomes file-cat. A
        // repeated flag adds another entry, in the order given.
        common->module_options.emplace_back(name.substr(2), value);
    } else {
        return false;
    }
    return true;
}

std::string flag_words(const Flag &flag)
{
    // The short form comes first whichever of name and alias holds it: --output with alias -o
    // gives "-o, --output FILE", and -v with alias --verbose gives "-v, --verbose".
    std::string words = flag.alias != nullptr && flag.alias[1] != '-' ? std::string(flag.alias) + ", " : "";
    words += flag.name;
    if (flag.alias != nullptr && flag.alias[1] == '-')
        words += ", " + std::string(flag.alias);
    if (flag.value_name != nullptr)
        words += " " + std::string(flag.value_name);
    return words;
}

std::string flag_table(const std::vector<Flag> &flags)
{
    size_t width = 0;
    for (const Flag &flag : flags)
        width = std::max(width, flag_words(flag).size());
    std::string text;
    for (const Flag &flag : flags) {
        const std::string words = flag_words(flag);
        std::string help = flag.help;
        // Further lines of help start under the first: 2 spaces, the widest words and 2 more make
        // width + 4. The step of width + 5 passes the newline and that indent, else find would
        // stop at the same newline for ever.
        for (size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += width + 5)
            help.replace(at, 1, "\n" + std::string(width + 4, ' '));
        text += "  " + words + std::string(width - words.size() + 2, ' ') + help + "\n";
    }
    return text;
}

} // namespace

std::optional<std::string> ParsedArgs::text(const char *flag) const
{
    // The key is the row's name, so -o is found under --output. A flag without a value is stored
    // with an empty string, which differs from nullopt, the answer for a flag not given.
    auto it = values_.find(flag);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

std::vector<std::string> ParsedArgs::texts(const char *flag) const
{
    auto it = all_values_.find(flag);
    return it == all_values_.end() ? std::vector<std::string>() : it->second;
}

std::optional<int64_t> ParsedArgs::count(const char *flag) const
{
    const std::optional<std::string> value = text(flag);
    int64_t number = 0;
    if (!value || !dl::parse_decimal(*value, &number))
        return std::nullopt;
    return number;
}

int usage_error(const CommandSpec &spec, const std::string &message)
{
    dl::write_error_line("karvel " + std::string(spec.name) + ": " + printable(message));
    return exit_usage;
}

std::optional<int> parse_args(const CommandSpec &spec, const std::vector<std::string> &args, ParsedArgs *parsed)
{
    const std::vector<Flag> common = common_flags(spec.common);
    // Only noted in the loop, so options after --help still count for the defaults it shows, and a
    // wrong option is reported instead of the help.
    bool help = false;
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // A lone "-" is an operand, and after "--" so is everything else, even a second "--". An
        // empty argument also comes here, to be refused.
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            if (arg.empty())
                return usage_error(spec, std::string(spec.operand != nullptr ? spec.operand : "an operand") +
                                             " is empty");
            parsed->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        // Only words with two dashes are split, at the first equals sign: --output=a=b gives the
        // value a=b, while -o=a is looked up whole and is unknown.
        const size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        const std::string word = arg.substr(0, equals);
        const Flag *flag = find_flag(spec.flags, word);
        if (flag == nullptr)
            flag = find_flag(common, word);
        if (flag == nullptr && find_flag({help_flag}, word) != nullptr) {
            help = true;
            continue;
        }
        if (flag == nullptr)
            return usage_error(spec, "unknown option " + word);
        std::string value;
        if (flag->value == Value::none) {
            if (equals != std::string::npos)
                return usage_error(spec, word + " takes no value");
        } else if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            // The next argument is the value even if it looks like an option: --output --follow
            // writes to a file named --follow. The increment keeps it from being parsed again.
            value = args[++i];
        } else {
            return usage_error(spec, word + " needs a value");
        }
        if (word == "--gap-mode" && !dl::gap_mode_named(value))
            return usage_error(spec, "--gap-mode takes " + dl::gap_mode_names() + " (or the module's 0, 1, 2), not '" +
                                         value + "'");
        if (flag->value == Value::count) {
            int64_t number = 0;
            // Both ends are allowed: --file-caching accepts 2147483647 and refuses 2147483648.
            if (!dl::parse_decimal(value, &number) || number < 0 || number > flag->max)
                return usage_error(spec, word + " takes a whole number from 0 to " + std::to_string(flag->max) +
                                             ", got '" + value + "'");
        }
        if (!take_common(*flag, value, &parsed->common)) {
            // The first map keeps the last value and the second all of them: after a and then b,
            // text gives b and texts gives both.
            parsed->values_[flag->name] = value;
            parsed->all_values_[flag->name].push_back(value);
        }
    }
    // Comes before the operand checks, so --help works without a PATH.
    if (help) {
        std::cout << help_text(spec, parsed->common);
        return exit_ok;
    }
    const std::string operand = spec.operand != nullptr ? spec.operand : "operand";
    const std::string more = " (karvel " + std::string(spec.name) + " --help)";
    if (parsed->operands.size() < spec.min_operands)
        return usage_error(spec, "no " + operand + " given" + more);
    if (parsed->operands.size() > spec.max_operands)
        return usage_error(spec, spec.max_operands == 0 ? "takes no " + operand + more
                                                        : "more than one " + operand + " given" + more);
    if (spec.check != nullptr) {
        if (const std::string error = spec.check(*parsed); !error.empty())
            return usage_error(spec, error);
    }
    return std::nullopt;
}

std::string help_text(const CommandSpec &spec, const CommonOptions &common)
{
    std::string text = "usage: karvel " + std::string(spec.name) + " " + spec.words + "\n\n" + spec.description;
    if (!spec.flags.empty())
        text += "\nOptions:\n" + flag_table(spec.flags);
    if (spec.common == Common::download) {
        text += "\nOptions of every command that opens a download:\n" + flag_table(common_flags(spec.common));
        text += module_defaults(common, spec.gap_mode_default);
    } else {
        text += "\nCommon options:\n" + flag_table(common_flags(spec.common));
    }
    return text;
}

std::string program_usage(const std::vector<CommandRow> &rows)
{
    std::string text = "usage: karvel COMMAND [OPTIONS] PATH\n"
                       "\n"
                       "Plays an ED2K download while it is still downloading. PATH is the part.met\n"
                       "file, or the part file beside it.\n"
                       "\n"
                       "Commands:\n";
    for (const CommandRow &row : rows) {
        const std::string name = row.name;
        // Pads the name to nine columns: "cat" gets 6 spaces. A name must stay shorter than nine
        // characters, or no space is left before the summary.
        text += "  " + name + std::string(9 - name.size(), ' ') + row.summary + "\n";
    }
    return text + "\nkarvel COMMAND --help (or karvel help COMMAND) tells more.\n";
}

} // namespace karvel_cli
