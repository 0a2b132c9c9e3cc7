// Runs the karvel program as a user runs it: a child process with its
// standard input, output and error on pipes. POSIX only.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace karvel_test {

struct ProcessResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

class ChildProcess {
  public:
    // Starts program with args; env entries are added to the environment.
    ChildProcess(const std::string &program, const std::vector<std::string> &args,
                 const std::map<std::string, std::string> &env = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    void write(const std::string &text);
    void close_input();
    // Stops reading the output: the program's next write meets a broken pipe.
    void close_output();

    // The next line of standard output without its newline; false
    // at the end of output or when nothing came within the timeout.
    bool read_line(std::string *line, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // At least count bytes of output, or fewer at its end or the timeout.
    std::string read_bytes(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Sends a signal to the program.
    void signal(int signal_number);
    // True while the program has not ended (it is not waited for).
    bool running();
    // Its process id, for what /proc says of it.
    pid_t pid() const { return pid_; }

    // What a test waits on (Linux): the pipe of standard output is full, so
    // the program waits on its reader; the program holds path open.
    bool output_full() const;
    bool holds_open(const std::string &path) const;

    // Reads both outputs to their end and waits for the exit.
    ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  private:
    // Moves what is ready on the pipes into the buffers; false on timeout.
    bool pump(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string out_buffer_, err_buffer_;
};

// Runs the program to its end, its standard error a socket that keeps each
// write apart: what each write on standard error held, in order.
std::vector<std::string> error_writes(const std::string &program, const std::vector<std::string> &args);

// Runs the program to its end with input on standard input.
ProcessResult run_program(const std::string &program, const std::vector<std::string> &args,
                          const std::string &input = "", const std::map<std::string, std::string> &env = {});

} // namespace karvel_test
