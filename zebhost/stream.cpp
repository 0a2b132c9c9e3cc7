// Streams and module libraries of our host.
#include "stream.h"

#include <cstdarg>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace zeb {

// Carries one access object from creation through the module's open callback to its close
// callback, and loads the library that supplies the module's entry. Reads, seeks and controls go
// straight to function pointers on the access object and are refused unless open_ is set. Close
// runs before the object is discarded, since the close callback still receives it.
Stream::Stream(Host &host, const std::string &access_name, const std::optional<std::string> &path,
               OptionValues values, LogSink sink)
    : host_(host), access_(host.make_access(access_name, path, std::move(values), std::move(sink)))
{
}

Stream::~Stream()
{
    close();
    host_.discard_access(access_);
}

int32_t Stream::open()
{
    if (open_)
        return 0;
    // Looked up at each open, so a module must be registered with the host first; otherwise there
    // is no callback and the open fails.
    const zeb_open_fn callback = host_.descriptor().open_callback;
    if (callback == nullptr)
        return ZEB_EGENERIC;
    open_log_.clear();
    host_.capture_log(access_, &open_log_);
    int32_t status = callback(access_);
    // Ends the capture, so lines logged by later reads or controls stay out of open_log_.
    host_.capture_log(access_, nullptr);
    // A failed open leaves this false, so close() then skips the module's close callback.
    open_ = status == 0;
    return status;
}

int32_t Stream::read(uint8_t *buffer, int32_t length) { return open_ ? access_->read(access_, buffer, length) : -1; }

int32_t Stream::seek(int64_t offset) { return open_ ? access_->seek(access_, offset) : -1; }

int32_t Stream::control(int32_t query, ...)
{
    if (!open_)
        return ZEB_EGENERIC;
    va_list args;
    va_start(args, query);
    int32_t status = access_->control(access_, query, args);
    va_end(args);
    return status;
}

void Stream::close()
{
    if (!open_)
        return;
    open_ = false;
    host_.descriptor().close_callback(access_);
}

// Unmapping the library invalidates entry_ and the module's callbacks, so a Plugin must outlive
// the streams using them.
Plugin::~Plugin()
{
    if (library_ == nullptr)
        return;
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(library_));
#else
    dlclose(library_);
#endif
}

bool Plugin::load(const std::string &file, std::string *error)
{
#ifdef _WIN32
    HMODULE library = LoadLibraryA(file.c_str());
    if (library == nullptr) {
        *error = "cannot load " + file + " (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    auto entry = reinterpret_cast<zeb_entry_fn>(reinterpret_cast<void *>(GetProcAddress(library, ZEB_ENTRY_NAME)));
    if (entry == nullptr) {
        FreeLibrary(library);
        *error = file + " has no entry " ZEB_ENTRY_NAME;
        return false;
    }
#else
    // RTLD_NOW makes unresolved symbols fail here rather than at a later call.
    void *library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *reason = dlerror();
        *error = reason != nullptr ? reason : "cannot load " + file;
        return false;
    }
    auto entry = reinterpret_cast<zeb_entry_fn>(dlsym(library, ZEB_ENTRY_NAME));
    if (entry == nullptr) {
        dlclose(library);
        *error = file + " has no entry " ZEB_ENTRY_NAME;
        return false;
    }
#endif
    // Set only on success, so a failed load leaves the destructor nothing to release.
    library_ = library;
    entry_ = entry;
    return true;
}

} // namespace zeb
