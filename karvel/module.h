// What every layer of the module shares: the host operation table, logging
// through it, and owning handles over the C heap.
//
// The module allocates only through the heap slots of platform.h and
// releases with free(): strings and lists that cross to the host live on the
// C heap that the host shares through the runtime.
#pragma once

#include "platform.h"

#include <zeb_host.h>

#include <cstdlib>
#include <memory>

// The host operation table, stored by the entry function before anything else.
extern const zeb_host_symbols_t *p_symbols;

// Formats are literals or the constants of messages.h, which the compiler
// checks against their arguments just the same; outside text goes in as an
// argument.
#define karvel_log_error(object, ...) (p_symbols->host_log_error((object), __VA_ARGS__))
#define karvel_log_warning(object, ...) (p_symbols->host_log_warning((object), __VA_ARGS__))
#define karvel_log_debug(object, ...) (p_symbols->host_log_debug((object), __VA_ARGS__))

namespace karvel {

constexpr int32_t status_success = ZEB_SUCCESS;
constexpr int32_t status_failure = ZEB_EGENERIC;
constexpr int32_t status_no_memory = ZEB_ENOMEM;

// Never null for a successful request of 0 bytes.
inline void *heap_alloc(size_t size) { return os.malloc(size != 0 ? size : 1); }

inline void *heap_realloc(void *block, size_t size) { return os.realloc(block, size != 0 ? size : 1); }

struct heap_free {
    void operator()(void *block) const { std::free(block); }
};

template <class T> using heap_ptr = std::unique_ptr<T, heap_free>;

// A C-heap copy of the first length bytes of text, NUL-terminated.
char *heap_strndup(const char *text, size_t length);
// A C-heap copy of text.
char *heap_strdup(const char *text);

// ASCII letters compared without regard to case; other bytes as they are.
bool ascii_iequal(const char *a, const char *b);
char ascii_lower(char c);

} // namespace karvel
