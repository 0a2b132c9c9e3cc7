// karvel module: the module descriptor and the option list, as the loaded
// module registered them with the host.
#include "commands.h"
#include "common.h"

#include <iostream>

namespace karvel_cli {

namespace {

const CommandSpec module_spec = {
    .name = "module",
    .words = "[--plugin FILE]",
    .description = "Shows the module library it loaded, the module descriptor and the option list\n"
                   "as the module registered them. Without --plugin the library is looked for\n"
                   "beside the program, then in ../lib/karvel, then where $KARVEL_PLUGIN says.\n",
    .flags = {},
    .common = Common::plugin,
    .operand = nullptr,
    .min_operands = 0,
    .max_operands = 0,
};

// The descriptor's strings may be null, and building a std::string from a null pointer is
// undefined.
std::string text_or_none(const char *text) { return text != nullptr ? std::string(text) : std::string("(none)"); }

// Prints one entry of the option list. Category, subcategory and end entries take one line and
// return from the switch; the others go on to the lines for name, default and help.
void print_option(const zeb::Option &option)
{
    switch (option.type) {
    case ZEB_OPTION_CATEGORY:
        std::cout << "  category " << option.int_value << "\n";
        return;
    case ZEB_OPTION_SUBCATEGORY:
        std::cout << "  subcategory " << option.int_value << "\n";
        return;
    case ZEB_OPTION_END:
        std::cout << "  end\n";
        return;
    }
    // Whatever the switch let through and is not an integer is shown as a string.
    const bool integer = option.type == ZEB_OPTION_INTEGER;
    std::cout << "  " << (integer ? "integer" : "string") << " " << option.name << "\n";
    // A string default is quoted, so an empty one prints as "" and stays distinct from one that is
    // not set, printed as (none).
    std::cout << "    default: "
              << (integer ? std::to_string(option.int_value)
                          : (option.string_value ? "\"" + *option.string_value + "\"" : std::string("(none)")))
              << "\n";
    if (integer)
        std::cout << "    range:   "
                  << (option.has_range() ? std::to_string(option.range_min) + " to " + std::to_string(option.range_max)
                                         : std::string("none"))
                  << "\n";
    std::cout << "    text:    " << option.short_text << "\n";
    std::string long_text = option.long_text;
    // Indents further lines of the help under its first. The replacement is 14 characters, a
    // newline and 13 spaces, and the step must match it: a newline at 5 resumes the search at 19.
    // Without the step the same newline would be found again without end.
    for (size_t at = 0; (at = long_text.find('\n', at)) != std::string::npos; at += 14)
        long_text.replace(at, 1, "\n             ");
    std::cout << "    help:    " << long_text << "\n";
}

} // namespace

int command_module(const Arguments &args)
{
    ParsedArgs parsed;
    dl::Module module;
    // A value here means the command ends now with that exit code; the descriptor is read only
    // when there is none.
    if (const std::optional<int> done = start_command(module_spec, args, &parsed, &module))
        return *done;
    const zeb_module_t &d = module.host.descriptor();
    std::cout << "loaded from:  " << printable(module.plugin_path) << "\n"
              << "object name:  " << text_or_none(d.object_name) << "\n"
              << "short name:   " << text_or_none(d.short_name) << "\n"
              << "long name:    " << text_or_none(d.long_name) << "\n"
              << "shortcuts:   ";
    // Stops at the first null or at the array's end. The bound is tested first, so a full array
    // without a null is not read past its end.
    for (int i = 0; i < ZEB_MAX_SHORTCUTS && d.shortcuts[i] != nullptr; ++i)
        std::cout << " " << d.shortcuts[i];
    std::cout << "\ncapability:   " << text_or_none(d.capability) << "\n"
              << "score:        " << d.score << "\n"
              << "flags:        " << d.flags[0] << " " << d.flags[1] << " " << d.flags[2] << " " << d.flags[3] << "\n"
              << "options:\n";
    for (const zeb::Option &option : module.host.options())
        print_option(option);
    return exit_ok;
}

} // namespace karvel_cli
