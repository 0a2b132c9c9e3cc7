// The downloads a server offers: each PATH given, a download or a client's
// download folder (every *.part.met in it, looked at again at each listing,
// so that new downloads appear). Each has an id that stays the same while
// the server runs (the number of the client's part file, "001"), whichever
// file its part.met was read from (a .bak copy too), made only of letters,
// digits, '.', '_' and '-', so that no URL names anything else. A listing
// never waits on what a folder holds: only regular files are read, as the
// descriptor a part.met is read through tells (a FIFO swapped in after a
// look is refused all the same), and a download whose part.met or part file
// is a FIFO or a device is listed with that reason, never handed to the
// module. Unless allowed, a download whose part file lies outside the
// folder the user named (a part.met may name any path) is listed as refused.
// A part.met's reading is kept while the file stays the same and settled
// (os.h's FileStamp), so that a request looks at each file once instead of
// reading it; a part.met written within the last moments is read anew.
// It also tells the state of each in the words its user is told.
#pragma once

#include "file_types.h"
#include "map.h"
#include "part_met.h"
#include "watch.h"
#include "os.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace dl {

struct CatalogEntry {
    std::string id;
    std::string path;     // what to open: the download as the user named it, or a part.met in a folder
    std::string part_met; // the part.met it was read from, else the path
    std::string name;     // the download's own name, else the file's
    // Shared with the catalog's own copy: a request's look at a download it
    // knows costs no copy of the gap table.
    std::shared_ptr<const PartMetRead> read;
    std::string error; // when it cannot be served
    // Nothing of it has been received yet (error says so): a snapshot of it
    // has no byte, while a live stream waits for the first.
    bool nothing_yet = false;
    // Finished and moved away by its client lately: read is its finished
    // file (where it went), and its stream reads that.
    bool finished = false;
    // As the listing saw them: the part.met it was read from, the part file.
    karvel_os::FileStamp met_stamp;
    karvel_os::FileStamp part_stamp;
    // Where its part file must lie, unless a part file anywhere is allowed.
    std::string folder;
    bool outside_allowed = false;
};

// Why the part file of a download as read (again) may not be served: it lies
// outside the entry's folder (unless allowed) or is no regular file, as the
// listing says; nothing when it may.
std::optional<std::string> part_file_refusal(const CatalogEntry &listed, const PartMetRead &read);

// What a listed download is, as its user is told: the same words in every
// front-end (the page, info of a folder). The words name the download and no
// file; the details keep the files' paths for whoever looks closer.
struct EntryState {
    enum Kind { receiving, stalled, complete, nothing_yet, unreadable };
    Kind kind = receiving;
    // The state in a few words, for a column: "receiving", "paused or
    // stalled (no change for 2 h)", "complete", "nothing yet", "unreadable:
    // WHY"; past 4 GiB "(zero, auto)" after it, the modes that play it.
    std::string label;
    // When it cannot be played: why, in a sentence with its name.
    std::string words;
    std::string detail;
    // When it was read from the client's .bak copy: that, in a sentence.
    std::string warning;
    std::string warning_detail;
    // What it holds; empty when its part.met could not be read.
    DownloadMap map;
};
// A download whose files have not changed for longer than rest_after (the
// wait of a live stream) is paused or stalled: no reader waits for it.
EntryState state_of(const CatalogEntry &listed, std::chrono::milliseconds rest_after = std::chrono::seconds(30));
// The kind as a word of the JSON list: "receiving", "paused or stalled",
// "complete", "nothing yet", "unreadable".
const char *kind_name(EntryState::Kind kind);

struct CatalogOptions {
    // Serve downloads whose part file lies outside the folder named (for a
    // download named by its own path: outside that file's folder).
    bool allow_outside = false;
    // List a download of a folder a while after its client has moved the
    // finished file away, as the process's watchers saw it go: complete,
    // its stream read from where the file went.
    bool finished = false;
    // How the catalog looks at the files and reads part.mets, as the
    // watchers do (null: the files themselves); tests slow or count it.
    std::shared_ptr<FileLooks> looks = nullptr;
    // Watch each download listed that is not complete, with these watchers,
    // so that what it receives (how fast, where) is known before a reader
    // comes: a reader's wait goes by that history (outlook.h).
    std::shared_ptr<Watchers> watch;
};

class Catalog {
  public:
    explicit Catalog(std::vector<std::string> paths, CatalogOptions options = {})
        : paths_(std::move(paths)), options_(options), looks_(options_.looks ? options_.looks : system_file_looks())
    {
    }

    std::vector<CatalogEntry> list();
    std::optional<CatalogEntry> find(const std::string &id);

  private:
    // Where a listed download was found: what describe() takes again.
    struct Source {
        std::string path;
        std::string file_name;
        std::string folder;
        bool in_folder = false; // found in a folder's listing, not named
    };
    // What is kept of a part.met that read whole, while its stamp holds:
    // its reading, and whether its part file lies inside the folder, told
    // of the part file that was there then (the same path may have become a
    // link elsewhere since: the file it reaches then is another).
    struct Kept {
        karvel_os::FileStamp stamp;
        std::shared_ptr<const PartMetRead> read;
        bool inside = false;
        karvel_os::FileStamp part; // as it was when inside was told
    };

    // key: what its reading is kept under (kept_key).
    CatalogEntry describe(const Source &source, const std::string &key);
    static std::string kept_key(const Source &source) { return source.path + '\n' + source.folder; }
    // A download of a folder finished and moved away lately, as found at source.
    std::optional<CatalogEntry> finished_entry(const Source &source) const;
    std::string id_for(const std::string &key, const Source &source);
    // A download of a folder whose part.met has gone: when its part file
    // has gone too, its finished file is looked for where the client puts
    // it, by its last reading, and remembered as finished lately when found.
    void look_for_finished(const Source &source);

    const std::vector<std::string> paths_;
    const CatalogOptions options_;
    const std::shared_ptr<FileLooks> looks_;
    std::mutex mutex_;
    std::map<std::string, std::string> ids_; // part.met path to id
    std::set<std::string> taken_;
    // A download listed before, as find() takes it again: where it was
    // found, and the key of its reading.
    struct Known {
        Source source;
        std::string key;
    };
    std::map<std::string, std::shared_ptr<const Known>> sources_; // id to where it was found
    std::map<std::string, Kept> kept_;       // part.met path (and folder) to its reading
    struct Last {
        std::string folder;
        std::shared_ptr<const PartMetRead> read;
    };
    std::map<std::string, Last> last_read_; // a folder's part.met path to its latest reading
    std::map<std::string, std::shared_ptr<Watcher>> watched_; // by part.met path, as last listed
    void watch(const std::vector<CatalogEntry> &listed);
};

} // namespace dl
