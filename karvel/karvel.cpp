// The module's entry: registers the access module with the host, hands it
// the option list, and keeps the host operation table. Also the small string
// helpers that every layer shares.
#include "access.h"
#include "module.h"

#include <cstring>

#if defined(_WIN32)
// C linkage keeps the entry's name unmangled, so it can be looked up by that exact symbol name in
// the built library.
#define KARVEL_EXPORT extern "C" __declspec(dllexport)
#else
#define KARVEL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

// Null until the entry function runs; the logging macros dereference it unchecked, so nothing may
// log before then.
const zeb_host_symbols_t *p_symbols = nullptr;

namespace karvel {

// Copies exactly length bytes and does not stop at a NUL, so text must have that many readable
// bytes. A length of 0 gives an empty string, not null; null means the allocation failed.
char *heap_strndup(const char *text, size_t length)
{
    auto *copy = static_cast<char *>(heap_alloc(length + 1));
    if (copy == nullptr)
        return nullptr;
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

char *heap_strdup(const char *text) { return heap_strndup(text, std::strlen(text)); }

// Plain range arithmetic, independent of the locale: 'Q' is 81, and 81 - 65 + 97 gives 113, 'q'.
// Bytes outside A to Z pass through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ascii_iequal(const char *a, const char *b)
{
    // Two null pointers compare equal; null against a string, even an empty one, does not.
    if (a == nullptr || b == nullptr)
        return a == b;
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (ascii_lower(*a) != ascii_lower(*b))
            return false;
    }
    // The loop stops at the first NUL in either string, so this holds only when both end together:
    // "file" against "FILES" arrives here with NUL and 'S' and is unequal.
    return *a == *b;
}

namespace {

constexpr const char *module_name = "access_karvel";
constexpr int32_t module_score = 51;

// Holds no end record: the entry function appends config_end to a heap copy. A record added here
// is counted by option_record_count, so the copy grows with it.
constexpr zeb_option_t option_records[] = {
    {
        .type = ZEB_OPTION_CATEGORY,
        .name = nullptr,
        .short_text = nullptr,
        .long_text = nullptr,
        .string_value = nullptr,
        .int_value = 4,
        .range_min = 0,
        .range_max = 0,
        .flag = 0,
    },
    {
        .type = ZEB_OPTION_SUBCATEGORY,
        .name = nullptr,
        .short_text = nullptr,
        .long_text = nullptr,
        .string_value = nullptr,
        .int_value = 402,
        .range_min = 0,
        .range_max = 0,
        .flag = 0,
    },
    {
        .type = ZEB_OPTION_INTEGER,
        .name = "file-caching",
        .short_text = "Caching value in ms",
        .long_text = "Allows you to modify the default caching value for file streams. This value should be set in "
                     "millisecond units.",
        .string_value = nullptr,
        .int_value = 300,
        .range_min = 0,
        .range_max = 0,
        .flag = 1,
    },
    {
        .type = ZEB_OPTION_STRING,
        .name = "file-cat",
        .short_text = "Concatenate with additional files",
        .long_text = "Allows you to play split files as if they were part of a unique file. Specify a "
                     "comma-separated list of files.",
        .string_value = nullptr,
        .int_value = 0,
        .range_min = 0,
        .range_max = 0,
        .flag = 1,
    },
    {
        .type = ZEB_OPTION_INTEGER,
        .name = "gap-mode",
        .short_text = "Gap skip mode",
        .long_text = "Choose gap skipping mode:\n0 - Remove gaps out of the movie\n1 - Skip gaps during reading\n2 - "
                     "Turn gaps into 0-filled parts",
        .string_value = nullptr,
        .int_value = 0,
        .range_min = 0,
        .range_max = 2,
        .flag = 0,
    },
};

// Kept apart from the table so that it can also stand alone as an empty list when the copy cannot
// be allocated.
constexpr zeb_option_t config_end = {
    .type = ZEB_OPTION_END,
    .name = nullptr,
    .short_text = nullptr,
    .long_text = nullptr,
    .string_value = nullptr,
    .int_value = 0,
    .range_min = 0,
    .range_max = 0,
    .flag = 0,
};

constexpr size_t option_record_count = sizeof(option_records) / sizeof(option_records[0]);

} // namespace

} // namespace karvel

KARVEL_EXPORT int32_t zeb_entry__0_8_4(zeb_module_t *module)
{
    using namespace karvel;

    // Has to come before the host_config_duplicate calls below, which go through this pointer.
    p_symbols = module->symbols;

    module->object_name = module_name;
    module->short_name = "Karvel";
    module->long_name = "ED2K-met file input";
    module->further_string = nullptr;
    module->shortcuts[0] = module_name;
    module->flags[0] = 0;
    module->flags[1] = 1;
    module->flags[2] = 1;
    module->flags[3] = 0;

    // One place more than the table, for the end record: five options make six places, and
    // config_end goes to index 5.
    heap_ptr<zeb_option_t> list(
        static_cast<zeb_option_t *>(heap_alloc(sizeof(zeb_option_t) * (option_record_count + 1))));
    if (list)
        std::memcpy(list.get(), option_records, sizeof(option_records));

    module->capability = "access2";
    module->score = module_score;
    module->shortcuts[1] = "file";
    module->shortcuts[2] = "karvel";
    module->shortcuts[3] = nullptr;
    module->open_callback = Open;
    module->close_callback = Close;

    if (list) {
        list.get()[option_record_count] = config_end;
        p_symbols->host_config_duplicate(module, list.get());
        list.reset(); // the host keeps its own copy
    } else {
        // Without memory for the copy, registration still goes on, with a list that offers no
        // options.
        p_symbols->host_config_duplicate(module, &config_end);
    }

    // The outcome is read from the module's option_list after the call; no return value of
    // host_config_duplicate is looked at.
    return module->option_list != nullptr ? status_success : status_failure;
}
