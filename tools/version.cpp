// karvel version: the program's version, and the commit it was built from.
#include "commands.h"
#include "common.h"

#include <iostream>

namespace karvel_cli {

// Declared outside the unnamed namespace with extern, so that the name has external linkage; a
// const pointer would otherwise be private to this source.
extern const char *const program_version;

namespace {

const CommandSpec version_spec = {
    .name = "version",
    .words = "",
    .description = "Shows the program's version, and the commit it was built from when it was\n"
                   "built from a git checkout. karvel module shows the module's own descriptor.\n",
    .flags = {},
    .common = Common::plugin,
    .operand = nullptr,
    .min_operands = 0,
    .max_operands = 0,
};

} // namespace

// Parses its arguments but starts no session, so the version can be shown even when the module
// cannot be loaded.
int command_version(const Arguments &args)
{
    ParsedArgs parsed;
    if (const std::optional<int> done = parse_args(version_spec, args, &parsed))
        return *done;
    std::cout << "karvel " << program_version << "\n";
    return exit_ok;
}

} // namespace karvel_cli
