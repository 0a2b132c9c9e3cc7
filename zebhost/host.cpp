// Our host's operation table and its option, variable and log stores.
#include "host.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#endif

namespace zeb {

namespace {

// Written only while no stream runs: by the constructor and destructor.
Host *active_host = nullptr;

// Operations that are given no host pointer find their host through the active one, so a Host must
// be alive whenever the module calls them; there is no null check here.
Host &host() { return *Host::active(); }

int32_t op_config_get_int(zeb_access_t *object, const char *name) { return host().config_get_int(object, name); }

int op_config_duplicate(zeb_module_t *module, const zeb_option_t *list)
{
    // The descriptor carries its own host, set by register_module before the module's entry runs,
    // so the options go to the host that is registering even if another one is active.
    return static_cast<Host *>(module->host_private)->config_duplicate(module, list);
}

void op_sleep(int64_t microseconds) { host().pause(microseconds); }

int op_var_create(zeb_access_t *object, const char *name, uint32_t type) { return host().var_create(object, name, type); }

int op_var_get(zeb_access_t *object, const char *name, zeb_value_t *value) { return host().var_get(object, name, value); }

// The table has one slot a level and the module's call passes no level, so each level gets its own
// instantiation with the level fixed in it.
template <LogLevel level> void op_log(zeb_access_t *object, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    host().emit(object, level, format, args);
    va_end(args);
}

void op_path_free(char *native_path)
{
    // Counted against paths_converted: the two are equal once every path handed to the module has
    // been given back. The free pairs with the malloc in heap_copy_or_abort.
    host().paths_freed += 1;
    std::free(native_path);
}

// Copies length bytes and adds the terminator itself, so text need not end at length. The memory
// must come from malloc, because op_path_free releases it with free.
char *heap_copy_or_abort(const char *text, size_t length)
{
    auto *copy = static_cast<char *>(std::malloc(length + 1));
    if (copy == nullptr)
        std::abort(); // the operation has no failure result
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

#ifdef _WIN32
// Paths are UTF-8; the runtime's narrow file calls take the ANSI code page.
// A name that is not valid UTF-8 is passed on as it is.
char *op_path_to_native(const char *path)
{
    host().paths_converted += 1;
    // With MB_ERR_INVALID_CHARS the call gives 0 for a name that is not valid UTF-8, which leads
    // to the plain copy at the end. The length -1 makes the count include the terminator, so even
    // an empty path gives 1.
    const int wide_length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (wide_length > 0) {
        std::wstring wide(static_cast<size_t>(wide_length), L'\0');
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), wide_length);
        const int native_length = WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
        if (native_length > 0) {
            std::string native(static_cast<size_t>(native_length), '\0');
            WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, native.data(), native_length, nullptr, nullptr);
            // native_length counted the terminator too, so the length is measured again up to the
            // first null byte.
            return heap_copy_or_abort(native.c_str(), std::strlen(native.c_str()));
        }
    }
    return heap_copy_or_abort(path, std::strlen(path));
}
#else
// Paths are UTF-8 and so is the file system here: the native form is a copy.
char *op_path_to_native(const char *path)
{
    host().paths_converted += 1;
    return heap_copy_or_abort(path, std::strlen(path));
}
#endif

// The table has static storage, so the pointers to it in descriptors and from symbols() stay valid
// however many hosts come and go.
constexpr zeb_host_symbols_t operation_table = {
    .host_config_get_int = op_config_get_int,
    .host_config_duplicate = op_config_duplicate,
    .host_sleep = op_sleep,
    .host_var_create = op_var_create,
    .host_var_get = op_var_get,
    .host_log_error = op_log<LogLevel::error>,
    .host_log_warning = op_log<LogLevel::warning>,
    .host_log_debug = op_log<LogLevel::debug>,
    .host_path_free = op_path_free,
    .host_path_to_native = op_path_to_native,
};

// Null when memory runs out, unlike heap_copy_or_abort, since var_get has a failure result to pass
// on.
char *c_heap_copy(const std::string &text)
{
    auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// An option's value as the module reads an integer: an optional minus
// sign, then digits only, within 32 bits.
bool parse_int(const std::string &text, int64_t *value)
{
    // Parsing into 32 bits makes from_chars itself refuse what does not fit: "2147483647" passes
    // and "2147483648" is an error. "12x" parses as 12 but stops before the x, so it fails the
    // test against end; a leading "+" or space is refused too.
    int32_t parsed = 0;
    const char *end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, parsed);
    if (text.empty() || error != std::errc() || stop != end)
        return false;
    *value = parsed;
    return true;
}

} // namespace

const char *level_name(LogLevel level)
{
    switch (level) {
    case LogLevel::error:
        return "error";
    case LogLevel::warning:
        return "warning";
    case LogLevel::debug:
        return "debug";
    }
    return "?";
}

namespace {

// The folder a path's leading "~/" stands for: $HOME; on Windows, where it
// is seldom set, else %USERPROFILE%; as UTF-8.
std::string home_of_environment()
{
#ifdef _WIN32
    for (const wchar_t *name : {L"HOME", L"USERPROFILE"}) {
        const wchar_t *value = _wgetenv(name);
        if (value == nullptr || *value == L'\0')
            continue;
        const int size = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
        // The size includes the terminator: 0 is a failed conversion and 1 an empty value, and
        // both move on to the next name.
        if (size <= 1)
            continue;
        std::string home(static_cast<size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, value, -1, home.data(), size, nullptr, nullptr);
        // Drops the terminator that the conversion wrote into the string; a home of 4 bytes has
        // size 5 and is cut back to 4.
        home.resize(static_cast<size_t>(size) - 1);
        return home;
    }
    return {};
#else
    const char *home = std::getenv("HOME");
    return home != nullptr ? home : "";
#endif
}

} // namespace

Host::Host()
{
    sleep_ = [](int64_t microseconds) { std::this_thread::sleep_for(std::chrono::microseconds(microseconds)); };
    home_directory = home_of_environment();
    // Hosts nest: making B while A is active remembers A, and the end of B makes A active again.
    // They must therefore end in the reverse order of their making.
    previous_ = active_host;
    active_host = this;
}

Host::~Host()
{
    if (active_host == this)
        active_host = previous_;
}

Host *Host::active() { return active_host; }

const zeb_host_symbols_t *Host::symbols() const { return &operation_table; }

int32_t Host::register_module(zeb_entry_fn entry)
{
    // The descriptor is filled before entry is called, because the module calls back into
    // config_duplicate through host_private while entry runs. Options of an earlier registration
    // are dropped, but values the user has set stay and apply to options of the same name. The
    // result is the module's own.
    descriptor_ = zeb_module_t{};
    descriptor_.symbols = &operation_table;
    descriptor_.host_private = this;
    options_.clear();
    option_records_.clear();
    return entry(&descriptor_);
}

// Works in two passes: the module's list is copied into options_, then records pointing into those
// copies are built for the module to see. The list must end with a ZEB_OPTION_END record, as
// nothing else stops the loop.
int Host::config_duplicate(zeb_module_t *module, const zeb_option_t *list)
{
    options_.clear();
    for (const zeb_option_t *record = list;; ++record) {
        Option option;
        option.type = record->type;
        option.name = record->name != nullptr ? record->name : "";
        option.short_text = record->short_text != nullptr ? record->short_text : "";
        option.long_text = record->long_text != nullptr ? record->long_text : "";
        // A null default stays unset rather than becoming empty, so that option_string can tell no
        // default from an empty one.
        if (record->string_value != nullptr)
            option.string_value = record->string_value;
        option.int_value = record->int_value;
        option.range_min = record->range_min;
        option.range_max = record->range_max;
        option.flag = record->flag;
        options_.push_back(std::move(option));
        // Tested after the push, so that the end record is copied too and the exposed list is
        // terminated as the module's was.
        if (record->type == ZEB_OPTION_END)
            break;
    }
    // The records the host exposes point into its own strings.
    option_records_.clear();
    // Done only once options_ is complete: a push_back that moves the vector could move the
    // strings' characters and leave earlier c_str() pointers dangling.
    for (const Option &option : options_) {
        zeb_option_t record{};
        record.type = option.type;
        record.name = option.name.empty() ? nullptr : option.name.c_str();
        record.short_text = option.short_text.empty() ? nullptr : option.short_text.c_str();
        record.long_text = option.long_text.empty() ? nullptr : option.long_text.c_str();
        record.string_value = option.string_value ? option.string_value->c_str() : nullptr;
        record.int_value = option.int_value;
        record.range_min = option.range_min;
        record.range_max = option.range_max;
        record.flag = option.flag;
        option_records_.push_back(record);
    }
    // A refusal by the hook shows only as a null option_list; the result is 0 either way.
    const bool accepted = !hooks_.accept_options || hooks_.accept_options();
    module->option_list = accepted ? option_records_.data() : nullptr;
    return 0;
}

const Option *Host::find_option(const std::string &name) const
{
    // Other record types, such as the end record, are passed over even when the name matches; of
    // two options with one name the first wins. The pointer holds until the options are registered
    // again.
    for (const Option &option : options_) {
        if ((option.type == ZEB_OPTION_INTEGER || option.type == ZEB_OPTION_STRING) && option.name == name)
            return &option;
    }
    return nullptr;
}

bool Host::check_option(const std::string &name, const std::string &value, std::string *error) const
{
    const Option *option = find_option(name);
    if (option == nullptr) {
        *error = "unknown option \"" + name + "\"";
        return false;
    }
    if (option->type == ZEB_OPTION_INTEGER) {
        int64_t parsed = 0;
        if (!parse_int(value, &parsed)) {
            *error = "option \"" + name + "\" takes an integer, not \"" + value + "\"";
            return false;
        }
        // Both ends of the range are allowed. A string option reaches neither this test nor the
        // integer one, so any text is accepted for it.
        if (option->has_range() && (parsed < option->range_min || parsed > option->range_max)) {
            *error = "option \"" + name + "\" takes an integer from " + std::to_string(option->range_min) + " to " +
                     std::to_string(option->range_max) + ", not " + value;
            return false;
        }
    }
    return true;
}

bool Host::set_option(const std::string &name, const std::string &value, std::string *error)
{
    if (!check_option(name, value, error))
        return false;
    set_option_unchecked(name, value);
    return true;
}

void Host::set_option_unchecked(const std::string &name, const std::string &value)
{
    // The lock covers user_values_ only. options_ is read without it, so registration must be over
    // before other threads look options up.
    std::lock_guard lock(options_mutex_);
    user_values_[name] = value;
}

// The stream's value goes before the user's, and that before the default. An unknown name or an
// option of another type gives 0.
int32_t Host::option_int(const std::string &name, const OptionValues *stream_values) const
{
    const Option *option = find_option(name);
    if (option == nullptr || option->type != ZEB_OPTION_INTEGER)
        return 0;
    std::optional<std::string> value;
    if (stream_values != nullptr && stream_values->count(name) != 0) {
        value = stream_values->at(name);
    } else {
        std::lock_guard lock(options_mutex_);
        auto it = user_values_.find(name);
        if (it != user_values_.end())
            value = it->second;
    }
    int64_t parsed = 0;
    // Text that is no integer falls back to the default, not to the next source: with a stream
    // value "x", a user value "7" and a default of 3 the result is 3. The range is not looked at
    // here, so a value stored unchecked can lie outside it.
    return value && parse_int(*value, &parsed) ? static_cast<int32_t>(parsed) : option->int_value;
}

// Same order of sources as option_int. Nothing is returned both for an unknown option and for one
// whose default is null.
std::optional<std::string> Host::option_string(const std::string &name, const OptionValues *stream_values) const
{
    const Option *option = find_option(name);
    if (option == nullptr || option->type != ZEB_OPTION_STRING)
        return std::nullopt;
    if (stream_values != nullptr && stream_values->count(name) != 0)
        return stream_values->at(name);
    std::lock_guard lock(options_mutex_);
    auto it = user_values_.find(name);
    if (it != user_values_.end())
        return it->second;
    return option->string_value;
}

Host::AccessRecord *Host::record_of(zeb_access_t *object)
{
    // Holds only for objects from make_access, which puts the record in the object's host_private;
    // the root's host_private is the Host instead.
    return object != nullptr ? static_cast<AccessRecord *>(object->host_private) : nullptr;
}

int32_t Host::config_get_int(zeb_access_t *object, const char *name)
{
    if (hooks_.on_call)
        hooks_.on_call(object, "host_config_get_int", name);
    const AccessRecord *record = record_of(object);
    // Without an object there are no stream values, and the user's value or the default is read.
    return option_int(name, record != nullptr ? &record->values : nullptr);
}

zeb_access_t *Host::make_access(const std::string &access_name, const std::optional<std::string> &path,
                                OptionValues stream_values, LogSink stream_sink)
{
    // The record lives on the heap because the access points into it (root, name, path); moving
    // the unique_ptr into the map leaves those addresses as they are.
    auto record = std::make_unique<AccessRecord>();
    record->access_name = access_name;
    record->path = path;
    record->values = std::move(stream_values);
    record->sink = std::move(stream_sink);
    // Points into the host's own string, so home_directory must not change while an access made
    // here is in use.
    record->root.home_directory = home_directory.c_str();
    record->root.host_private = this;
    record->access.root = &record->root;
    record->access.access_name = record->access_name.c_str();
    record->access.path = record->path ? record->path->c_str() : nullptr;
    record->access.host_private = record.get();
    zeb_access_t *access = &record->access;
    std::lock_guard lock(accesses_mutex_);
    accesses_.emplace(access, std::move(record));
    return access;
}

void Host::discard_access(zeb_access_t *access)
{
    // Declared before the lock, so it is destroyed after the lock is released and the record's
    // destructor runs outside accesses_mutex_. An access not in the map is ignored.
    std::unique_ptr<AccessRecord> gone;
    std::lock_guard lock(accesses_mutex_);
    auto it = accesses_.find(access);
    if (it != accesses_.end()) {
        gone = std::move(it->second);
        accesses_.erase(it);
    }
}

// The vector is borrowed: it must outlive the access's logging, or be taken away first by passing
// null.
void Host::capture_log(zeb_access_t *access, std::vector<LogEntry> *capture)
{
    if (AccessRecord *record = record_of(access))
        record->capture = capture;
}

const Host::Variable *Host::variable(const zeb_access_t *access, const std::string &name) const
{
    const auto *record = static_cast<const AccessRecord *>(access->host_private);
    auto it = record->variables.find(name);
    return it == record->variables.end() ? nullptr : &it->second;
}

int Host::var_create(zeb_access_t *object, const char *name, uint32_t type)
{
    if (hooks_.on_call)
        hooks_.on_call(object, "host_var_create", name);
    AccessRecord *record = record_of(object);
    // Creating a variable again succeeds and keeps the first type and value. The value is taken
    // from the options once, so a later set_option does not reach a variable that exists.
    if (record->variables.count(name) != 0)
        return 0;
    Variable variable{type, 0, std::nullopt};
    if (type == ZEB_VAR_INTEGER)
        variable.int_value = option_int(name, &record->values);
    else if (type == ZEB_VAR_STRING)
        variable.string_value = option_string(name, &record->values);
    record->variables.emplace(name, variable);
    return 0;
}

int Host::var_get(zeb_access_t *object, const char *name, zeb_value_t *value)
{
    if (hooks_.on_call)
        hooks_.on_call(object, "host_var_get", name);
    // Lets a hook make the read of a chosen variable fail, whether or not the variable exists.
    if (hooks_.var_fails && hooks_.var_fails(name))
        return -1;
    AccessRecord *record = record_of(object);
    auto it = record->variables.find(name);
    if (it == record->variables.end())
        return -1;
    const Variable &variable = it->second;
    if (variable.type == ZEB_VAR_INTEGER) {
        value->i_int = variable.int_value;
        return 0;
    }
    // A string variable whose value is null reads as an empty string.
    value->psz_string = c_heap_copy(variable.string_value.value_or(""));
    // The string is a fresh malloc copy that the caller owns. Every type but the integer one ends
    // here.
    return value->psz_string != nullptr ? 0 : -1;
}

void Host::install_hooks(HostHooks hooks) { hooks_ = std::move(hooks); }

void Host::set_log_sink(LogSink sink)
{
    std::lock_guard lock(log_mutex_);
    log_sink_ = std::move(sink);
}

void Host::set_sleep(std::function<void(int64_t)> sleep)
{
    std::lock_guard lock(sleep_mutex_);
    sleep_ = std::move(sleep);
}

void Host::pause(int64_t microseconds)
{
    std::function<void(int64_t)> sleep;
    {
        // The function is copied under the lock and called outside it, so a long sleep does not
        // block set_sleep. An empty function means no pause at all.
        std::lock_guard lock(sleep_mutex_);
        sleep = sleep_;
    }
    if (sleep)
        sleep(microseconds);
}

void Host::emit(zeb_access_t *object, LogLevel level, const char *format, va_list args)
{
    char stack_buffer[512];
    va_list copy;
    // Formatting uses up a va_list, and a long message is formatted twice, so the first pass works
    // on a copy and args is kept for the second.
    va_copy(copy, args);
    int length = std::vsnprintf(stack_buffer, sizeof stack_buffer, format, copy);
    va_end(copy);
    std::string text;
    if (length < 0) {
        text = format;
    } else if (static_cast<size_t>(length) < sizeof stack_buffer) {
        // length leaves out the terminator: 511 characters fit the buffer, while 512 take the
        // longer way, where one byte more is reserved for the terminator and then cut off.
        text.assign(stack_buffer, static_cast<size_t>(length));
    } else {
        text.resize(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), format, args);
        text.resize(static_cast<size_t>(length));
    }
    if (hooks_.on_call) {
        const char *operation = level == LogLevel::error     ? "host_log_error"
                                : level == LogLevel::warning ? "host_log_warning"
                                                             : "host_log_debug";
        // Must come before the entry is built, which moves text away.
        hooks_.on_call(object, operation, text);
    }
    AccessRecord *record = record_of(object);
    const LogEntry entry{level, std::move(text),
                         object != nullptr && object->path != nullptr ? object->path : std::string()};
    if (record != nullptr && record->capture != nullptr)
        record->capture->push_back(entry);
    // Held through the sink's call, so lines reach the sinks one at a time. A sink should not log
    // through this host or call set_log_sink, which take the same mutex.
    std::lock_guard lock(log_mutex_);
    if (record_log)
        log.push_back(entry);
    // A stream's own sink replaces the host's; a line never goes to both. The capture and the
    // host's log get it regardless of the sink.
    const LogSink &sink = record != nullptr && record->sink ? record->sink : log_sink_;
    if (sink)
        sink(entry);
}

} // namespace zeb
