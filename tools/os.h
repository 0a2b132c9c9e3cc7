// Every difference between the platforms that the program sees, in one
// place: standard streams in binary mode, the arguments as UTF-8, where the
// program lies, terminals, programs on the PATH and the pipe to one. The
// commands reach the operating system through this and the C++ library only.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace karvel_os {

// Binary standard streams; a write to a reader that has gone is an error
// result (EPIPE), not a signal.
void prepare_process();

// The command's arguments after the program name, as UTF-8.
std::vector<std::string> arguments(int argc, char **argv);

// The directory that holds the running program.
std::string program_directory();

// The file name of the module library on this platform.
const char *plugin_file_name();

bool is_terminal(std::FILE *stream);

// Columns of the terminal on standard output, else $COLUMNS, else 80.
int terminal_width();

// True when the program can be started by name.
bool have_program(const char *name);

// The text as one word of the platform's command line.
std::string shell_quote(const std::string &text);

// A command's standard input as a stream, closed (and waited for) on
// destruction.
class PipeToCommand {
  public:
    explicit PipeToCommand(const std::string &command);
    ~PipeToCommand();
    PipeToCommand(const PipeToCommand &) = delete;
    PipeToCommand &operator=(const PipeToCommand &) = delete;

    std::FILE *get() const { return pipe_; }
    // Closes the pipe and waits; the command's exit status, -1 when it
    // could not be told.
    int close();

  private:
    std::FILE *pipe_ = nullptr;
};

} // namespace karvel_os
