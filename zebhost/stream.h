// A stream of our host: one access object opened through a registered
// module's open callback and closed on every path, with the option values
// and the log sink of its own that it was made with. It keeps the log lines
// of its open, for whoever reads what the module did.
#pragma once

#include "host.h"

namespace zeb {

class Stream {
  public:
    Stream(Host &host, const std::string &access_name, const std::optional<std::string> &path,
           OptionValues values = {}, LogSink sink = nullptr);
    ~Stream();
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // The module's open; the stream is open when it returns 0.
    int32_t open();
    bool is_open() const { return open_; }

    [[nodiscard]] int32_t read(uint8_t *buffer, int32_t length);
    [[nodiscard]] int32_t seek(int64_t offset);
    int32_t control(int32_t query, ...);
    void close();

    // The log lines of the last open, every level.
    const std::vector<LogEntry> &open_log() const { return open_log_; }

    zeb_access_t *access() const { return access_; }
    int64_t size() const { return access_->size; }
    int64_t position() const { return access_->position; }
    bool eof() const { return access_->eof != 0; }
    uint32_t update() const { return access_->update; }

  private:
    Host &host_;
    zeb_access_t *access_;
    bool open_ = false;
    std::vector<LogEntry> open_log_;
};

// A module library loaded from a file.
class Plugin {
  public:
    Plugin() = default;
    ~Plugin();
    Plugin(const Plugin &) = delete;
    Plugin &operator=(const Plugin &) = delete;

    bool load(const std::string &file, std::string *error);
    zeb_entry_fn entry() const { return entry_; }

  private:
    void *library_ = nullptr;
    zeb_entry_fn entry_ = nullptr;
};

} // namespace zeb
