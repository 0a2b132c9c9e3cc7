// Our own zeb host: the host operation table that a module is given, the
// option store built from the module's option list, the variables of each
// access object, the log sink, and access objects made as the host makes
// them. One host is active at a time; the operation table reaches it.
#pragma once

#include <zeb_host.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zeb {

enum class LogLevel { error, warning, debug };

const char *level_name(LogLevel level);

// The whole text as a decimal number (a sign allowed); false for anything
// else, an empty text or a number beyond 64 bits.
bool parse_decimal(const std::string &text, int64_t *value);

struct LogEntry {
    LogLevel level;
    std::string text;
};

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

class Host {
  public:
    Host();
    ~Host();
    Host(const Host &) = delete;
    Host &operator=(const Host &) = delete;

    const zeb_host_symbols_t *symbols() const;

    // Calls a module's entry with a fresh descriptor; its result.
    int32_t register_module(zeb_entry_fn entry);
    const zeb_module_t &descriptor() const { return descriptor_; }
    // The host's copy of the list the module handed over, end record included.
    const std::vector<Option> &options() const { return options_; }
    const Option *find_option(const std::string &name) const;

    // Option values set by the user; checked against the option's type and
    // range. False with a message naming the option otherwise.
    bool set_option(const std::string &name, const std::string &value, std::string *error);

    // A value stored as it is, for a test of what the module does with it.
    void set_option_unchecked(const std::string &name, const std::string &value) { user_values_[name] = value; }

    // Current value of an option: the user's, else the list's default.
    int32_t option_int(const std::string &name) const;
    std::optional<std::string> option_string(const std::string &name) const;

    // Every log call goes to the sink, and to the record when recording.
    std::function<void(LogLevel, const std::string &)> log_sink;
    bool record_log = false;
    std::vector<LogEntry> log;

    // host_sleep goes here; by default the host really sleeps.
    std::function<void(int64_t)> sleep;

    // Test controls.
    bool accept_options = true;            // host_config_duplicate fills option_list
    std::set<std::string> failing_vars;    // host_var_get fails for these names

    // Counters of host_path_to_native and host_path_free.
    int paths_converted = 0;
    int paths_freed = 0;

    std::string home_directory;

    // Access objects as the host makes them; owned by the host.
    zeb_access_t *make_access(const std::string &access_name, const std::optional<std::string> &path);
    void discard_access(zeb_access_t *access);

    // Variables of an access object (for tests and the program).
    struct Variable {
        uint32_t type;
        int32_t int_value;
        std::optional<std::string> string_value;
    };
    const Variable *variable(const zeb_access_t *access, const std::string &name) const;

    // The active host, reached by the operation table.
    static Host *active();

    // Operation table entries.
    int32_t config_get_int(zeb_access_t *object, const char *name);
    int config_duplicate(zeb_module_t *module, const zeb_option_t *list);
    int var_create(zeb_access_t *object, const char *name, uint32_t type);
    int var_get(zeb_access_t *object, const char *name, zeb_value_t *value);
    void emit(LogLevel level, const char *format, va_list args);

  private:
    struct AccessRecord {
        zeb_access_t access{};
        zeb_root_t root{};
        std::string access_name;
        std::optional<std::string> path;
        std::map<std::string, Variable> variables;
    };

    zeb_module_t descriptor_{};
    std::vector<Option> options_;
    std::vector<zeb_option_t> option_records_; // what option_list points to
    std::map<std::string, std::string> user_values_;
    std::vector<std::unique_ptr<AccessRecord>> accesses_;
};

} // namespace zeb
