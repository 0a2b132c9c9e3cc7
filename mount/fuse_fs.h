// The mount as a FUSE file system: a read-only directory with each
// download of a Listing as a regular file whose bytes are an OpenFile's.
// It is mounted for the user alone, served by the multithreaded loop (a
// read that waits holds only its own thread, and threads are kept for
// the requests that do not wait) and unmounted when SIGINT, SIGTERM or
// SIGHUP comes or when it is unmounted from outside. Built on
// Linux with libfuse 3's headers, the library loaded when a mount is made;
// elsewhere, or without them, fuse_missing() says why there is no mount.
#pragma once

#include "listing.h"
#include "live.h"

#include <functional>
#include <optional>
#include <string>

namespace karvel_mount {

struct MountOptions {
    std::string mountpoint;  // an empty directory
    dl::OpenOptions open;    // the gap mode (one that keeps offsets) and the module's lines
    dl::LiveOptions live;    // the wait at missing data
    std::function<void(const std::string &)> complain; // a line for the user
    bool verbose = false; // a line also when a read begins to wait
};

// Whether this program was built with FUSE.
bool built_with_fuse();

// Whether this program has a mount, and can mount here: why not, when not
// (built without FUSE, no /dev/fuse, no fusermount3).
std::optional<std::string> fuse_missing();

// Mounts, calls mounted() when the files can be read, and serves them until
// unmounted; then unmounts. False, with *error, when it cannot mount.
bool serve_mount(dl::Module &module, Listing &listing, const MountOptions &options,
                 const std::function<void()> &mounted, std::string *error);

} // namespace karvel_mount
