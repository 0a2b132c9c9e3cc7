// One open file of the mount: the download's live stream read at any
// offset, by any number of threads at once. A live stream serves one
// reader at a time, so each read takes one of its own from a small pool
// (a new one when every stream is busy), and a read that waits at missing
// data holds up no other read. The stream opened with the file stays while
// the file is open: once the client has moved the finished download away
// no new stream opens, and reads go on through those there are. A part
// file cut short under the reader fails the reads past the cut: they are
// not the file's end. Nothing here knows of FUSE.
#pragma once

#include "listing.h"
#include "live.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace karvel_mount {

// How many reads may wait at missing data at once, across the files: each
// holds a thread of the file system while it waits, and the other
// requests (a listing, attributes, present bytes) must be left some. A
// read that would wait when every place is taken gets at once what the
// gap mode gives, as when its wait has passed.
class WaitingReads {
  public:
    explicit WaitingReads(size_t most) : most_(most) {}
    WaitingReads(const WaitingReads &) = delete;
    WaitingReads &operator=(const WaitingReads &) = delete;
    [[nodiscard]] bool take();
    void give_back();
    size_t most() const { return most_; }

  private:
    const size_t most_;
    std::mutex mutex_;
    size_t taken_ = 0;
};

class OpenFile {
  public:
    static dl::Result<std::unique_ptr<OpenFile>> open(dl::Module &module, MountedFile file,
                                                      const dl::OpenOptions &options, const dl::LiveOptions &live);

    struct Read {
        enum class Stop {
            none,    // every byte asked for was read
            end,     // the end of the stream (or of what is there)
            removed, // the download was removed before it was complete
            failed,  // reading failed
            cut,     // the caller's stop ended a wait
            truncated, // the part file was cut short (or removed) under the reader: nothing past the cut
        };
        size_t count = 0;
        Stop stop = Stop::none;
        bool not_waited = false; // it met missing data when no place to wait was left
    };
    // Up to count bytes at offset, waiting at missing data as the live
    // stream does until the caller's stop, when it has a place among the
    // waiting (any, without them).
    Read read(int64_t offset, uint8_t *buffer, size_t count, const dl::ReaderStop &stop,
              WaitingReads *waiting = nullptr);

    const MountedFile &file() const { return file_; }
    // What befell the part file under the reader, in a sentence, when it
    // was cut short or removed; empty while it was not.
    std::string truncation() const;
    // Live streams open now, busy or not.
    size_t streams() const;

  private:
    OpenFile(dl::Module &module, MountedFile file, dl::OpenOptions options, dl::LiveOptions live);
    // A stream for a read at offset: an idle one (the one already there,
    // if any), else a new one, else the next that comes back. Null when
    // there is none and none opens.
    std::unique_ptr<dl::LiveStream> take(int64_t offset);
    void give_back(std::unique_ptr<dl::LiveStream> stream);
    void discard();
    // Whether the stream read nothing short of the file's size because its
    // part file holds less than its part.met says: cut short or removed
    // under the reader. Noted for truncation().
    bool cut_short(dl::LiveStream &stream);

    dl::Module &module_;
    const MountedFile file_;
    const dl::OpenOptions options_;
    const dl::LiveOptions live_;
    mutable std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<dl::LiveStream>> idle_;
    size_t busy_ = 0;
    std::string truncation_; // what befell the part file, when it was cut short
};

} // namespace karvel_mount
