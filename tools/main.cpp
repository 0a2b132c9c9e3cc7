// karvel: plays an ED2K download in progress through the access module,
// loaded as the zeb host loads it. The command table below makes both the
// dispatch and the list that --help shows.
#include "args.h"
#include "commands.h"
#include "os.h"
#include "common.h"

#include <iostream>

namespace karvel_cli {

namespace {

// One row of the command table; run gets the arguments that follow the command's name and returns
// the exit code.
struct Command {
    const char *name;
    const char *summary;
    int (*run)(const Arguments &);
};

// Names must differ, since find_command stops at the first exact match. usage() passes the rows on
// in this order.
const Command commands[] = {
    {"cat", "write the stream to standard output (or a file)", command_cat},
    {"info", "show the download: part file, gaps, sizes, what is present", command_info},
    {"shell", "open the stream and take read/seek/control commands on stdin", command_shell},
    {"module", "show the module as it registered with the host", command_module},
    {"serve", "serve downloads over HTTP, with a page, for any player", command_serve},
    {"play", "play a download in your player, with seeking", command_play},
    {"mount", "show the downloads as files that any program can open", command_mount},
    {"demo", "build a sample download and play it in every gap mode", command_demo},
    {"version", "show the version of the program", command_version},
};

const Command *find_command(const std::string &name)
{
    for (const Command &command : commands) {
        if (name == command.name)
            return &command;
    }
    // Null means no such command, so the caller must test the result before it calls through it.
    return nullptr;
}

std::string usage()
{
    std::vector<CommandRow> rows;
    for (const Command &command : commands)
        rows.push_back({command.name, command.summary});
    return program_usage(rows);
}

// Takes its arguments by value because it removes the command's name and may replace the rest.
int run(Arguments args)
{
    if (args.empty()) {
        std::cerr << usage();
        return exit_usage;
    }
    std::string name = args[0];
    args.erase(args.begin());
    // Turns "help info" into "info --help", so the command explains itself; words after the second
    // are dropped. This test must precede the next one, which would otherwise answer with the
    // general list.
    if (name == "help" && !args.empty()) {
        name = args[0];
        args = {"--help"};
    } else if (name == "help" || name == "--help" || name == "-h") {
        std::cout << usage();
        return exit_ok;
    } else if (name == "--version") {
        // Goes on through the table, so "--version" runs the same function as "version" and keeps
        // any arguments after it.
        name = "version";
    }
    const Command *command = find_command(name);
    if (command == nullptr) {
        complain("unknown command \"" + name + "\" (karvel --help lists them)");
        return exit_usage;
    }
    return command->run(args);
}

} // namespace

} // namespace karvel_cli

int main(int argc, char **argv)
{
    karvel_os::prepare_process();
    // What a killed karvel could not remove.
    karvel_os::remove_abandoned_directories("karvel-");
    // The calls nest from the inside out: finish_output gets the exit code once the command has
    // returned, and what it returns is the process's status.
    return karvel_cli::finish_output(karvel_cli::run(karvel_os::arguments(argc, argv)));
}
