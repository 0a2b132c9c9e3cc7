// Our own zeb host: the host operation table that a module is given, the
// option store built from the module's option list, the variables of each
// access object, the log sink, and access objects made as the host makes
// them.
//
// One host is active at a time, and the operations reach the host through
// it, the active host, whatever object they carry; only
// host_config_duplicate finds its host through the module descriptor.
// Streams may run on threads of their own, one thread per access object:
// what they share here (the option store, the log and its sink, the table
// of access objects) is guarded by the host's locks, and what belongs to
// one access object (its variables, its own option values and log sink) is
// touched only by that stream's calls.
#pragma once

#include <zeb_host.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zeb {

enum class LogLevel { error, warning, debug };

const char *level_name(LogLevel level);

struct LogEntry {
    LogLevel level;
    std::string text;
    std::string subject; // the access object's path field when the line came: what was being opened
};

using LogSink = std::function<void(const LogEntry &)>;

// Option values of one stream, by option name, that stand in for the
// host's own while the stream is open.
using OptionValues = std::map<std::string, std::string>;

// One record of the module's option list, as the host keeps it.
struct Option {
    uint32_t type = 0;
    std::string name;
    std::string short_text;
    std::string long_text;
    std::optional<std::string> string_value; // absent: a null default
    int32_t int_value = 0;
    int32_t range_min = 0;
    int32_t range_max = 0;
    uint32_t flag = 0;

    bool has_range() const { return !(range_min == 0 && range_max == 0); }
};

// What a test puts between the module and the host: an answer the host
// would not give, and a look at each operation the module calls that
// carries an access object. Each hook that is set is called; a host without
// hooks answers as it always does. Installed before streams are opened, and
// called on the threads of the streams.
struct HostHooks {
    // host_config_duplicate accepts the list (fills option_list) only when
    // this says so.
    std::function<bool()> accept_options;
    // host_var_get fails for the names for which this is true.
    std::function<bool(const std::string &name)> var_fails;
    // Called as each such operation begins, before it acts, with its name
    // ("host_var_get") and the option or variable name it was given, or the
    // text of the log line.
    std::function<void(zeb_access_t *object, const char *operation, const std::string &argument)> on_call;
};

class Host {
  public:
    Host();
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    const zeb_host_symbols_t *symbols() const;

    // Calls a module's entry with a fresh descriptor; its result. Before any
    // stream is opened.
    int32_t register_module(zeb_entry_fn entry);
    const zeb_module_t &descriptor() const { return descriptor_; }
    // The host's copy of the list the module handed over, end record included.
    const std::vector<Option> &options() const { return options_; }
    const Option *find_option(const std::string &name) const;

    // Checks a value against the option's type and range; false with a
    // message naming the option otherwise.
    bool check_option(const std::string &name, const std::string &value, std::string *error) const;
    // Option values set by the user, checked as above.
    bool set_option(const std::string &name, const std::string &value, std::string *error);
    // A value stored as it is, for a test of what the module does with it.
    void set_option_unchecked(const std::string &name, const std::string &value);

    // Current value of an option: the stream's own, else the user's, else
    // the list's default.
    int32_t option_int(const std::string &name, const OptionValues *stream_values = nullptr) const;
    std::optional<std::string> option_string(const std::string &name,
                                             const OptionValues *stream_values = nullptr) const;

    // Every log line of a stream without a sink of its own goes to this sink
    // and, when recording, to the record. Lines are delivered one at a time.
    void set_log_sink(LogSink sink);
    bool record_log = false;
    std::vector<LogEntry> log;

    // host_sleep goes here; by default the host really sleeps.
    void set_sleep(std::function<void(int64_t)> sleep);

    // A test's hooks, in place of none; before streams are opened.
    void install_hooks(HostHooks hooks);

    // Counters of host_path_to_native and host_path_free.
    std::atomic<int> paths_converted{0};
    std::atomic<int> paths_freed{0};

    std::string home_directory;

    // Access objects as the host makes them; owned by the host until
    // discarded. The stream's own option values and log sink, if any.
    zeb_access_t *make_access(const std::string &access_name, const std::optional<std::string> &path,
                              OptionValues stream_values = {}, LogSink stream_sink = nullptr);
    void discard_access(zeb_access_t *access);
    // While set, the access object's log lines are also kept here.
    void capture_log(zeb_access_t *access, std::vector<LogEntry> *capture);

    // Variables of an access object (for tests and the program).
    struct Variable {
        uint32_t type;
        int32_t int_value;
        std::optional<std::string> string_value;
    };
    const Variable *variable(const zeb_access_t *access, const std::string &name) const;

    // The active host, reached by the operations that carry no object: the
    // one made last; when it goes, the one before it again.
    static Host *active();

    // Operation table entries.
    int32_t config_get_int(zeb_access_t *object, const char *name);
    int config_duplicate(zeb_module_t *module, const zeb_option_t *list);
    int var_create(zeb_access_t *object, const char *name, uint32_t type);
    int var_get(zeb_access_t *object, const char *name, zeb_value_t *value);
    void emit(zeb_access_t *object, LogLevel level, const char *format, va_list args);
    void pause(int64_t microseconds);

  private:
    struct AccessRecord {
        zeb_access_t access{};
        zeb_root_t root{};
        std::string access_name;
        std::optional<std::string> path;
        OptionValues values;
        LogSink sink;
        std::vector<LogEntry> *capture = nullptr;
        std::map<std::string, Variable> variables;
    };
    static AccessRecord *record_of(zeb_access_t *object);

    Host *previous_ = nullptr; // the active host before this one
    zeb_module_t descriptor_{};
    std::vector<Option> options_;
    std::vector<zeb_option_t> option_records_; // what option_list points to

    HostHooks hooks_;

    mutable std::mutex options_mutex_; // user_values_
    std::map<std::string, std::string> user_values_;

    std::mutex log_mutex_; // the sink, the record
    LogSink log_sink_;

    std::mutex sleep_mutex_;
    std::function<void(int64_t)> sleep_;

    mutable std::mutex accesses_mutex_;
    std::map<const zeb_access_t *, std::unique_ptr<AccessRecord>> accesses_;
};

} // namespace zeb
