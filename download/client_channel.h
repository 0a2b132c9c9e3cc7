// The client's own channel: aMule's External Connections reached from the
// program, for what a download's files cannot say (what the client fetches
// now, how fast, from how many sources). Where the folder served is an
// aMule Temp folder whose amule.conf enables External Connections, the
// channel logs in with the password that amule.conf keeps (its MD5, which
// is what the login needs), asks for the download queue every second, and
// hands what it says to the watchers: each download's view goes with the
// snapshots of the download whose part.met has the same ED2K hash, and a
// change the client tells of wakes that download's watcher at once (its
// bytes are still served only once the part.met and the part file hold
// them).
//
// It changes nothing in the client, with one exception asked for: the
// preview setting ("try to download first and last chunks first"), turned
// on for the session and set back as it was at the end, by the last of
// the sessions that overlap; what a session that ended without setting it
// back (killed outright, or a set left unanswered) left on, the next one to
// reach that aMule sets back, from the record kept (preview_record.h). It
// never sends a download's priority or a resume, after which aMule writes
// a part.met ahead of its file. A daemon that cannot be reached, does not
// answer within the time limit, refuses the login or goes away is one
// line, and the program goes on without it (one that could not be reached,
// did not answer or went away is tried again now and then; one that
// refused the login is not). What it sends that cannot be read, or is past
// the bounds of amule_ec.h (a hostile peer's memory bomb), drops the
// connection with one line, and it is tried again as one that went away.
//
// Where the program is built without it (Windows: no MD5 library for
// mingw here), start_channel says so when asked by name and gives none.
#pragma once

#include "client_view.h"
#include "result.h"
#include "watch.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dl {

// Where a client's channel is and how to log in.
struct ClientPlace {
    std::string host = "127.0.0.1";
    uint16_t port = 4712;
    std::string password_md5; // as amule.conf keeps it; empty when none was found
    std::string config;       // the file it came from, for what is said of it
    std::string address() const;
};

// The channel of the aMule whose Temp folder one of the paths lies in (a
// path a folder, or a download in one): its amule.conf beside that folder,
// or ~/.aMule/amule.conf when it names the folder as its TempDir, when
// that enables External Connections. None when no path is in one.
std::optional<ClientPlace> client_of_paths(const std::vector<std::string> &paths);

// The password for a channel named by hand: the amule.conf of the paths'
// client (enabled or not), else ~/.aMule/amule.conf, else amulecmd's
// ~/.aMule/remote.conf.
std::string password_for(const std::vector<std::string> &paths);

// "HOST:PORT" (or "[IPv6]:PORT") as a place; none when it is not one.
std::optional<ClientPlace> place_named(const std::string &text);

// Whether this program has the channel at all.
bool channel_built();

struct ChannelOptions {
    ClientPlace place;
    std::string program_version; // ours, as the login tells it
    // Turn aMule's preview setting on for the session, and back at the end.
    bool preview_first = false;
    // Where the records of who turned the setting on are kept: the user's
    // state folder when empty.
    std::string records;
    // Where the client's views go; the process's own when null.
    std::shared_ptr<Watchers> watchers;
    // Each line the channel has to say (one for each event, never repeated).
    std::function<void(const std::string &)> say;
    std::chrono::milliseconds every{1000};     // between asks of the download queue
    std::chrono::milliseconds timeout{5000};   // of a connection, and of each answer whole
    std::chrono::milliseconds retry{10000};    // a daemon that could not be reached, tried again after
};

class ClientChannel {
  public:
    // Starts the channel on a thread of its own: it says what it reached
    // (or why it did not) as soon as it knows. Null where the program is
    // built without it (after a line when the place was named by hand).
    static std::unique_ptr<ClientChannel> start(ChannelOptions options, bool named = false);
    virtual ~ClientChannel() = default;
    // Stops the channel, and sets the preview setting back when it was
    // (or may have been) turned on and no other session counts on it,
    // saying so; from any thread, once (a second call waits for the
    // first). Bounded by a few times the channel's timeout (another
    // session's change of the setting is waited for).
    virtual void finish() = 0;
};

// One look through the channel, for a command that looks once (info): the
// client's name and version, and its downloads; the reason when it could
// not be had, in the line the channel says.
struct ClientLook {
    std::string client, version;
    std::vector<ClientDownload> downloads;
};
Result<ClientLook> look_at_client(const ClientPlace &place, const std::string &program_version,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

} // namespace dl
