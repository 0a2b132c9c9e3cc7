/*
 * The zeb host's module interface, as an access module uses it: the host
 * operation table, the value cell of host variables, the access object (the
 * host's record for one stream), the module descriptor and the option record.
 *
 * Only the fields a module reads or writes are declared. The layout of the
 * records is this host's own; a module reaches everything through these
 * declarations and the one exported entry function. Plain C, so that the host
 * (a C program) and the module (C++) share it.
 */
#ifndef ZEB_HOST_H
#define ZEB_HOST_H

#include <stdarg.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ZEB_PRINTF(format_index, first_arg) __attribute__((format(printf, format_index, first_arg)))
#else
#define ZEB_PRINTF(format_index, first_arg)
#endif

typedef struct zeb_root zeb_root_t;
typedef struct zeb_access zeb_access_t;
typedef struct zeb_module zeb_module_t;
typedef struct zeb_option zeb_option_t;

/* Type words of host_var_create. A separate code space from option types. */
enum {
    ZEB_VAR_INTEGER = 0x8030,
    ZEB_VAR_STRING = 0x8040
};

/* Type codes of option records. */
enum {
    ZEB_OPTION_END = 0x01,
    ZEB_OPTION_CATEGORY = 0x06,
    ZEB_OPTION_SUBCATEGORY = 0x07,
    ZEB_OPTION_STRING = 0x10,
    ZEB_OPTION_INTEGER = 0x40
};

/* Query codes of the access control operation. */
enum {
    ZEB_QUERY_SEEKABLE_A = 0,
    ZEB_QUERY_SEEKABLE_B = 1,
    ZEB_QUERY_PACE_CONTROL_A = 2,
    ZEB_QUERY_PACE_CONTROL_B = 3,
    ZEB_QUERY_ZERO_INT = 4,
    ZEB_QUERY_CACHING_DELAY = 5,
    ZEB_QUERY_NO_EFFECT = 8,
    ZEB_QUERY_LAST_KNOWN = 11
};

/* Update flag bit: the stream's size changed. */
#define ZEB_UPDATE_SIZE 0x1u

/* Status results. */
#define ZEB_SUCCESS 0
#define ZEB_EGENERIC (-666)
#define ZEB_ENOMEM (-1)

/* The host's root object: only the home directory is used by modules. */
struct zeb_root {
    const char *home_directory; /* expands a leading "~/" */
    void *host_private;         /* the host's own */
};

/* Filled by host_var_get. A string member is a fresh C-heap copy that the
 * caller owns and releases with free(). */
typedef union zeb_value {
    int32_t i_int;
    char *psz_string;
} zeb_value_t;

/* The host's operations, in the order of the host's table. */
typedef struct zeb_host_symbols {
    int32_t (*host_config_get_int)(zeb_access_t *object, const char *name);
    int (*host_config_duplicate)(zeb_module_t *module, const zeb_option_t *list);
    void (*host_sleep)(int64_t microseconds);
    int (*host_var_create)(zeb_access_t *object, const char *name, uint32_t type);
    int (*host_var_get)(zeb_access_t *object, const char *name, zeb_value_t *value);
    void (*host_log_error)(zeb_access_t *object, const char *format, ...) ZEB_PRINTF(2, 3);
    void (*host_log_warning)(zeb_access_t *object, const char *format, ...) ZEB_PRINTF(2, 3);
    void (*host_log_debug)(zeb_access_t *object, const char *format, ...) ZEB_PRINTF(2, 3);
    void (*host_path_free)(char *native_path);
    char *(*host_path_to_native)(const char *path);
} zeb_host_symbols_t;

typedef int32_t (*zeb_read_fn)(zeb_access_t *access, uint8_t *buffer, int32_t length);
typedef void *(*zeb_block_fn)(zeb_access_t *access);
typedef int32_t (*zeb_seek_fn)(zeb_access_t *access, int64_t offset);
typedef int32_t (*zeb_control_fn)(zeb_access_t *access, int32_t query, va_list args);

/* The host's record for one stream. */
struct zeb_access {
    zeb_root_t *root;        /* host: root object */
    const char *access_name; /* host: name the stream is asked for under */
    const char *path;        /* host: path to open */

    zeb_read_fn read;        /* module */
    zeb_block_fn block;      /* module: always null */
    zeb_seek_fn seek;        /* module */
    zeb_control_fn control;  /* module */

    uint32_t update;         /* module: ZEB_UPDATE_SIZE once the size changed */
    int64_t size;            /* module: stream size, bytes */
    int64_t position;        /* module: stream offset, bytes */
    int32_t eof;             /* module: end of stream reached */
    int32_t title;           /* module: always 0 */
    int32_t seekpoint;       /* module: always 0 */

    void *private_state;     /* module: owned by the module while open */
    void *host_private;      /* the host's own */
};

/* One item of an option list; unused fields are zero. */
struct zeb_option {
    uint32_t type;            /* ZEB_OPTION_* */
    const char *name;
    const char *short_text;
    const char *long_text;
    const char *string_value; /* default of a string option */
    int32_t int_value;        /* default of an integer option, or category number */
    int32_t range_min;        /* integer range; 0, 0 means none */
    int32_t range_max;
    uint32_t flag;
};

typedef int32_t (*zeb_open_fn)(zeb_access_t *access);
typedef void (*zeb_close_fn)(zeb_access_t *access);

#define ZEB_MAX_SHORTCUTS 8

/* The host's record for a loaded module. */
struct zeb_module {
    const char *object_name;
    const char *short_name;
    const char *long_name;
    const char *further_string;
    const char *shortcuts[ZEB_MAX_SHORTCUTS]; /* null-terminated */
    const char *capability;
    int32_t score;
    uint32_t flags[4];
    zeb_open_fn open_callback;
    zeb_close_fn close_callback;
    zeb_option_t *option_list;         /* written by the host on acceptance */
    const zeb_host_symbols_t *symbols; /* written by the host before the entry */
    void *host_private;                /* the host's own */
};

/* The one function a module exports. */
#define ZEB_ENTRY_NAME "zeb_entry__0_8_4"
typedef int32_t (*zeb_entry_fn)(zeb_module_t *module);

#ifdef __cplusplus
}
#endif

#endif
