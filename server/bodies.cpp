// The two sources of a stream's bytes: the download opened once as the
// module streams it (a snapshot), and its live stream, which waits at
// missing data. What they do not do: know HTTP, or keep a stream between
// requests (pool.h does).
#include "body.h"

#include "live.h"

namespace karvel_server {

using namespace dl;

namespace {

// Between two looks at a waiting stream's client: each look wakes its
// thread, which costs more than the look itself (50 waiting a second: well
// under 1% of a processor).
constexpr std::chrono::milliseconds client_looks{1000};

// The stream of an open download of the module.
class ModuleBody : public BodySource {
  public:
    explicit ModuleBody(OpenedDownload opened) : opened_(std::move(opened)) {}
    int64_t size() const override { return opened_.stream->size(); }
    bool seek(int64_t offset) override { return opened_.stream->seek(offset) == 0; }
    int32_t read(uint8_t *buffer, int32_t length) override { return opened_.read(buffer, length); }
    bool may_block() const override { return false; }

  private:
    OpenedDownload opened_;
};

class LiveBody : public BodySource {
  public:
    explicit LiveBody(std::unique_ptr<LiveStream> live) : live_(std::move(live)) {}
    int64_t size() const override { return live_->size(); }
    bool seek(int64_t offset) override { return live_->seek(offset); }
    int32_t read(uint8_t *buffer, int32_t length) override { return live_->read(buffer, length); }
    int32_t read_now(uint8_t *buffer, int32_t length, Wait *wait, bool socket_thread) override
    {
        LiveStream::Pending pending;
        const int32_t got = live_->read_now(buffer, length, &pending, !socket_thread);
        if (got == waits) {
            wait->watcher = live_->watcher().shared_from_this();
            wait->seen = pending.seen;
            wait->until = pending.until;
        }
        return got;
    }
    bool may_block() const override { return false; }
    bool would_wait() const override { return live_->would_wait(); }
    void put_aside() override { live_->put_aside(); }
    void stop_when(std::function<bool()> client_gone) override
    {
        ReaderStop stop = server_;
        stop.ask = std::move(client_gone);
        stop.every = client_looks;
        live_->set_stop(std::move(stop));
    }

  private:
    std::unique_ptr<LiveStream> live_;
    const ReaderStop server_ = live_->stop(); // the server's own: its stop
};

} // namespace

BodyOpener module_bodies(Module &module)
{
    auto cache = std::make_shared<OpenCache>();
    return [&module, cache](const CatalogEntry &listed, GapMode mode,
                            std::string *reason) -> std::unique_ptr<BodySource> {
        OpenOptions options;
        options.mode = mode;
        options.cache = cache;
        OpenedDownload opened = open_download(module, listed.path, options);
        // Finished and moved away: its finished file, where it went.
        if (!opened && listed.finished && listed.read)
            opened = open_reading(module, listed.path, *listed.read, nullptr, options);
        if (!opened) {
            *reason = opened.reason;
            return nullptr;
        }
        return std::make_unique<ModuleBody>(std::move(opened));
    };
}

BodyOpener live_bodies(Module &module, LiveOptions live, dl::StopToken stopping, WaitTeller on_wait,
                       NoteTeller on_note)
{
    live.stop.token = std::move(stopping);
    auto cache = std::make_shared<OpenCache>();
    return [&module, live, on_wait, on_note, cache](const CatalogEntry &listed, GapMode mode,
                                                    std::string *reason) -> std::unique_ptr<BodySource> {
        OpenOptions options = OpenOptions::in_mode(mode);
        options.cache = cache;
        // The download as its client writes it on is held to what its
        // listing was: a part file put elsewhere since is not read.
        LiveOptions checked = live;
        checked.refusal = [listed](const PartMetRead &read) { return part_file_refusal(listed, read); };
        Result<std::unique_ptr<LiveStream>> stream = LiveStream::open(module, listed.path, options, checked);
        if (!stream) {
            *reason = stream.reason();
            return nullptr;
        }
        if (on_wait)
            (*stream)->on_wait([on_wait, id = listed.id](const WaitEvent &event) { on_wait(id, event); });
        if (on_note)
            (*stream)->on_note([on_note, id = listed.id](const std::string &note) { on_note(id, note); });
        return std::make_unique<LiveBody>(std::move(*stream));
    };
}

} // namespace karvel_server
