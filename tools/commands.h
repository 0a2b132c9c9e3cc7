// The commands of the program, one source file each. Each takes the
// arguments after its name and returns the exit status.
#pragma once

#include <string>
#include <vector>

namespace karvel_cli {

using Arguments = std::vector<std::string>;

int command_cat(const Arguments &args);
int command_info(const Arguments &args);
int command_shell(const Arguments &args);
int command_module(const Arguments &args);
int command_demo(const Arguments &args);

class Session;
// What info shows of one download, through a session already started.
int show_info(Session &session, const std::string &path, bool verbose);

} // namespace karvel_cli
