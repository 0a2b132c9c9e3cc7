// The client's channel: the connection over
// Boost.Asio with a time limit on every step, the login, the thread that
// asks for the download queue and hands it to the watchers, and the
// preview setting set for a session and set back by the last session to
// end (preview_record.h keeps who counts on it).
#include "client_channel.h"

#include "amule_ec.h"
#include "preview_record.h"

#include <boost/asio.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

namespace dl {

namespace asio = boost::asio;
using asio::ip::tcp;

// Each asynchronous socket operation is turned into a blocking call by Connection, so log_in() and
// the queue loop above it read straight through. Channel's thread repeats one cycle: connect, log
// in, then ask, publish and sleep until an exchange fails or finish() stops it. That thread and
// the caller of finish() share stopping_ and connection_ under mutex_, while the preview flags
// pass from one to the other at the join. Undoing the preview setting therefore comes after the
// join, on a second connection. look_at_client() takes the same path a single time on its caller's
// thread, with no Channel.
bool channel_built() { return true; }

namespace {

// "5 s", "300 ms".
std::string duration_words(std::chrono::milliseconds time)
{
    return time.count() % 1000 == 0 ? std::to_string(time.count() / 1000) + " s" : std::to_string(time.count()) + " ms";
}

// How the last step of a connection failed.
enum class Fault {
    none,
    silent,  // no whole answer within the time limit: nothing, a slow drip, a packet cut short
    refused, // bytes that are no packet, or one past a bound
    closed,  // the connection failed or was closed
};

// One connection to the channel: the connect, and each request with its
// answer, within the time limit, and cancel() from another thread ends
// the step under way.
class Connection {
  public:
    explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout) {}

    Fault fault() const { return fault_; }
    std::string silence() const { return "did not answer within " + duration_words(timeout_); }

    // Empty when connected; else why not.
    std::string connect(const ClientPlace &place)
    {
        boost::system::error_code error;
        tcp::resolver resolver(io_);
        const tcp::resolver::results_type found =
            resolver.resolve(place.host, std::to_string(place.port), tcp::resolver::numeric_service, error);
        if (error)
            return error.message();
        error = run(
            [&](auto done) { asio::async_connect(socket_, found, [done](auto e, auto) { done(e); }); },
            std::chrono::steady_clock::now() + timeout_);
        if (!error)
            socket_.set_option(tcp::no_delay(true), error);
        return error ? error.message() : std::string();
    }

    // Sends a packet and reads the one that answers it, all of it within
    // the time limit. A failure says why, and fault() how.
    Result<ec::Packet> exchange(const ec::Packet &request)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout_;
        fault_ = Fault::none;
        const std::vector<uint8_t> bytes = ec::encode(request);
        boost::system::error_code error = run(
            [&](auto done) { asio::async_write(socket_, asio::buffer(bytes), [done](auto e, auto) { done(e); }); },
            deadline);
        if (error)
            return failed(error);
        uint8_t head[ec::header_size];
        error = run([&](auto done) { asio::async_read(socket_, asio::buffer(head), [done](auto e, auto) { done(e); }); },
                    deadline);
        if (error)
            return failed(error);
        Result<ec::Header> header = ec::read_header(head);
        if (!header)
            return refused(header.reason());
        std::vector<uint8_t> payload(header->length);
        error = run(
            [&](auto done) { asio::async_read(socket_, asio::buffer(payload), [done](auto e, auto) { done(e); }); },
            deadline);
        if (error)
            return failed(error);
        Result<ec::Packet> packet = ec::decode(*header, payload.data(), payload.size());
        if (!packet)
            return refused(packet.reason());
        return packet;
    }

    // What was received could not be taken: the connection ends here.
    Failure refused(const std::string &why)
    {
        fault_ = Fault::refused;
        boost::system::error_code ignored;
        socket_.close(ignored);
        return Failure{why};
    }

    // The closing is posted, not done here, because a socket must not be used by two threads at
    // once. It runs inside run() on the stepping thread, which is why cancelled_ needs no lock.
    // With no step under way it waits in io_ and ends the next step as soon as that one runs.
    void cancel()
    {
        asio::post(io_, [this] {
            cancelled_ = true;
            boost::system::error_code ignored;
            socket_.close(ignored);
        });
    }

  private:
    Failure failed(const boost::system::error_code &error)
    {
        if (error == asio::error::timed_out && !cancelled_) {
            fault_ = Fault::silent;
            return Failure{silence()};
        }
        fault_ = Fault::closed;
        return Failure{error == asio::error::eof ? "it closed the connection" : error.message()};
    }

    template <class Start>
    boost::system::error_code run(Start start, std::chrono::steady_clock::time_point deadline)
    {
        if (cancelled_)
            return asio::error::operation_aborted;
        boost::system::error_code result = asio::error::would_block;
        start([&result](boost::system::error_code error) { result = error; });
        io_.restart();
        io_.run_until(deadline);
        if (result == asio::error::would_block) {
            boost::system::error_code ignored;
            socket_.close(ignored);
            io_.restart();
            io_.run();
            return cancelled_ ? asio::error::operation_aborted : asio::error::timed_out;
        }
        return cancelled_ ? asio::error::operation_aborted : result;
    }

    const std::chrono::milliseconds timeout_;
    asio::io_context io_;
    tcp::socket socket_{io_};
    bool cancelled_ = false; // on the thread that runs the steps
    Fault fault_ = Fault::none; // of the last exchange
};

// Why a login failed, and whether to try again later.
struct LoginFailure {
    std::string line;
    // True just for a failed connect; after a failure with false, run() ends the thread.
    bool again = false;
};

struct Session {
    // The name is fixed; the version comes from the login's answer and stays empty when that has
    // none.
    std::string client = "aMule", version;
};

// Connects and logs in: the session, or what to say of the failure.
std::variant<Session, LoginFailure> log_in(Connection &connection, const ClientPlace &place,
                                           const std::string &program_version)
{
    const std::string where = place.address();
    const std::string going_on = "; going on without it";
    if (const std::string error = connection.connect(place); !error.empty())
        return LoginFailure{"client: cannot reach aMule on " + where + " (" + error + ")" + going_on, true};
    if (place.password_md5.empty())
        return LoginFailure{"client: no password for aMule on " + where +
                            (place.config.empty() ? "" : " in " + place.config) + going_on};
    const std::string refused = "client: aMule on " + where + " refused the handshake (";
    const std::string newer = "); aMule 3.2 and later log in another way, which karvel does not speak" + going_on;
    Result<ec::Packet> salt = connection.exchange(ec::login_request("karvel", program_version));
    // One that says nothing may be busy, or not yet up: tried again, as one not reached.
    const LoginFailure silent{"client: aMule on " + where + " " + connection.silence() + going_on, true};
    if (!salt)
        return connection.fault() == Fault::silent ? silent : LoginFailure{refused + salt.reason() + newer};
    const ec::Tag *salt_tag = salt->tag(ec::tag::passwd_salt);
    if (salt->op != ec::op_auth_salt || salt_tag == nullptr || !salt_tag->number()) {
        const ec::Tag *why = salt->tag(ec::tag::string);
        return LoginFailure{refused + (why != nullptr ? why->text() : "its answer is no salt") + newer};
    }
    Result<ec::Packet> password = ec::password_packet(place.password_md5, *salt_tag->number());
    if (!password)
        return LoginFailure{"client: " + password.reason() + (place.config.empty() ? "" : " in " + place.config) +
                            going_on};
    // aMule closes the connection of a password it refuses, at times
    // before its answer has gone out.
    Result<ec::Packet> answer = connection.exchange(*password);
    if (!answer && connection.fault() == Fault::silent)
        return silent;
    if (!answer)
        return LoginFailure{"client: aMule on " + where + " refused the login (" + answer.reason() + ")" + going_on};
    if (answer->op != ec::op_auth_ok) {
        const ec::Tag *why = answer->tag(ec::tag::string);
        return LoginFailure{"client: aMule on " + where + " refused the login (" +
                            (why != nullptr ? why->text() : "no reason given") + ")" + going_on};
    }
    Session session;
    if (const ec::Tag *version = answer->tag(ec::tag::server_version))
        session.version = version->text();
    return session;
}

// What to say of a session that ended on a failed exchange: its reason
// and how it failed.
std::string ended_line(const Connection &connection, const ClientPlace &place, const std::string &why)
{
    const std::string where = place.address();
    switch (connection.fault()) {
    case Fault::silent: return "client: aMule on " + where + " " + connection.silence();
    case Fault::refused: return "client: dropped the connection to aMule on " + where + ": " + why;
    default: return "client: aMule on " + where + " went away (" + why + ")";
    }
}

// Without a version and after a reconnect it reads "client: aMule reached again on " and the
// address.
std::string reached_line(const Session &session, const ClientPlace &place, bool again)
{
    return "client: " + session.client + (session.version.empty() ? "" : " " + session.version) + " reached " +
           (again ? "again " : "") + "on " + place.address();
}

class Channel final : public ClientChannel {
  public:
    explicit Channel(ChannelOptions options)
        : options_(std::move(options)), records_(options_.records, options_.place.address())
    {
        if (!options_.watchers)
            options_.watchers = Watchers::standard();
        if (!options_.say)
            options_.say = [](const std::string &) {};
        thread_ = std::thread([this] { run(); });
    }

    // Destroying a std::thread that is still joinable ends the program, so the join in finish()
    // has to happen here if nobody called it before.
    ~Channel() override { finish(); }

    void finish() override
    {
        std::lock_guard finishing(finish_mutex_);
        if (finished_)
            return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            if (connection_)
                connection_->cancel();
        }
        woken_.notify_all();
        if (thread_.joinable())
            thread_.join();
        options_.watchers->client_said({});
        if (records_.joined())
            set_back();
        finished_ = true;
    }

  private:
    void run()
    {
        bool reached_once = false;
        bool said_failure = false;
        while (!stopping()) {
            auto connection = std::make_shared<Connection>(options_.timeout);
            {
                std::lock_guard lock(mutex_);
                if (stopping_)
                    return;
                connection_ = connection;
            }
            auto login = log_in(*connection, options_.place, options_.program_version);
            if (auto *failure = std::get_if<LoginFailure>(&login)) {
                if (stopping())
                    return;
                if (!said_failure)
                    options_.say(failure->line);
                said_failure = true;
                if (!failure->again || !sleep(options_.retry))
                    return;
                continue;
            }
            const Session session = std::get<Session>(login);
            options_.say(reached_line(session, options_.place, reached_once));
            reached_once = true;
            said_failure = false;
            if (!asked_preview_) {
                asked_preview_ = true;
                if (options_.preview_first)
                    preview_on(*connection);
                else if (records_.recorded())
                    undo_left(*connection);
            }
            const std::string ended = serve(*connection, session);
            options_.watchers->client_said({});
            if (stopping())
                return;
            options_.say(ended + "; going on without it");
            said_failure = true;
            if (!sleep(options_.retry))
                return;
        }
    }

    // Asks for the download queue until the connection fails (what to say
    // of it) or the channel stops (empty).
    std::string serve(Connection &connection, const Session &session)
    {
        ec::Queue queue;
        bool full = true;
        while (!stopping()) {
            Result<ec::Packet> answer = connection.exchange(ec::queue_request(full));
            if (!answer)
                return stopping() ? "" : ended_line(connection, options_.place, answer.reason());
            Result<bool> taken = queue.take(*answer, full);
            if (!taken)
                return ended_line(connection, options_.place, connection.refused(taken.reason()).reason);
            full = *taken;
            std::vector<ClientDownload> downloads = queue.downloads();
            for (ClientDownload &download : downloads) {
                download.client = session.client;
                download.version = session.version;
            }
            options_.watchers->client_said(std::move(downloads));
            if (!sleep(options_.every))
                return "";
        }
        return "";
    }

    // The records' guard is waited for as long as another session's change
    // of the setting may take: a login and a set, each step bounded.
    PreviewRecords::Change records_change(bool may_stop)
    {
        return records_.change(options_.timeout * 6, [this, may_stop] { return may_stop && stopping(); });
    }

    static std::string others_words(int others)
    {
        return others == 1 ? "another karvel session" : std::to_string(others) + " other karvel sessions";
    }

    // Recorded before the set, so that whatever ends this session, the next
    // one finds the setting to turn off; a set sent and not answered may
    // have been taken, and counts as one that was.
    void preview_on(Connection &connection)
    {
        const std::string setting = "client: aMule's preview setting (first and last chunks first)";
        PreviewRecords::Change change = records_change(true);
        if (!change.held()) {
            if (!stopping())
                options_.say(setting + " left as it is: karvel cannot keep its record (" + change.error() + ")");
            return;
        }
        Result<ec::Packet> answer = connection.exchange(ec::preview_request());
        const std::optional<bool> on = answer ? ec::preview_of(*answer) : std::nullopt;
        if (!on) {
            options_.say("client: aMule's preview setting could not be read (" +
                         (answer ? std::string("an answer that is no preferences") : answer.reason()) +
                         "); left as it is");
            return;
        }
        std::string error;
        if (*on) {
            if (change.state() == PreviewRecords::none) {
                options_.say(setting + " was on already; left as it is");
                return;
            }
            // Turned on by karvel: for a session that runs, or one that ended without turning it off.
            if (!change.join(&error) || !change.write(PreviewRecords::on, &error)) {
                change.leave();
                options_.say(setting + " left as it is: karvel cannot keep its record (" + error + ")");
                return;
            }
            options_.say(change.others() > 0
                             ? setting + " is on for " + others_words(change.others()) +
                                   " already; the last of them to end turns it off"
                             : setting + ", left on by a karvel session that ended without turning it off, "
                                         "kept on for this session");
            return;
        }
        if (!change.join(&error) || !change.write(PreviewRecords::maybe, &error)) {
            change.leave();
            options_.say(setting + " left as it is: karvel cannot keep its record (" + error + ")");
            return;
        }
        Result<ec::Packet> set = connection.exchange(ec::preview_set(true));
        if (set && set->op != ec::op_failed) {
            change.write(PreviewRecords::on, &error); // else "maybe" stays, undone all the same
            options_.say(setting + " turned on for this session");
            return;
        }
        if (set) {
            change.leave();
            if (change.others() == 0)
                change.write(PreviewRecords::none, &error);
            options_.say("client: aMule's preview setting could not be turned on (refused)");
            return;
        }
        options_.say(setting + " may have been turned on: aMule did not answer (" + set.reason() +
                     "); taken as on, and turned off at the session's end");
    }

    // What a session that ended without turning the setting off left: off
    // again, once no session counts on it.
    void undo_left(Connection &connection)
    {
        const std::string left = "client: aMule's preview setting, left on by a karvel session that ended without "
                                 "turning it off, ";
        PreviewRecords::Change change = records_change(true);
        if (!change.held()) {
            if (!stopping())
                options_.say(left + "is left as it is: " + change.error());
            return;
        }
        if (change.others() > 0 || change.state() == PreviewRecords::none)
            return;
        Result<ec::Packet> set = connection.exchange(ec::preview_set(false));
        std::string error;
        if (set && set->op != ec::op_failed && change.write(PreviewRecords::none, &error)) {
            options_.say(left + "turned off again");
            return;
        }
        options_.say(left + "could not be turned off (" +
                     (!set ? set.reason() : set->op == ec::op_failed ? std::string("refused") : error) + ")");
    }

    // On a connection of its own: the channel's may have gone. Only the
    // last session that counts on the setting turns it off.
    void set_back()
    {
        const std::string stays = "): it stays on in its amule.conf until the next karvel session on it turns it off";
        PreviewRecords::Change change = records_change(false);
        if (!change.held()) {
            options_.say("client: aMule's preview setting could not be turned off again (" + change.error() + stays);
            return; // this session's file, let go, tells the next that it ended
        }
        change.leave();
        if (change.others() > 0) {
            options_.say("client: aMule's preview setting stays on for " + others_words(change.others()) +
                         ": the last of them to end turns it off");
            return;
        }
        Connection connection(options_.timeout);
        auto login = log_in(connection, options_.place, options_.program_version);
        std::string why;
        if (auto *failure = std::get_if<LoginFailure>(&login)) {
            why = failure->line;
        } else {
            Result<ec::Packet> set = connection.exchange(ec::preview_set(false));
            if (set && set->op != ec::op_failed) {
                std::string error;
                change.write(PreviewRecords::none, &error); // else the next session turns it off once more
                options_.say("client: aMule's preview setting turned off again, as it was");
                return;
            }
            why = set ? "refused" : set.reason();
        }
        options_.say("client: aMule's preview setting could not be turned off again (" + why + stays);
    }

    bool stopping() const
    {
        std::lock_guard lock(mutex_);
        return stopping_;
    }

    // False when the channel stops meanwhile.
    bool sleep(std::chrono::milliseconds time)
    {
        std::unique_lock lock(mutex_);
        woken_.wait_for(lock, time, [this] { return stopping_; });
        return !stopping_;
    }

    ChannelOptions options_;
    std::thread thread_;
    mutable std::mutex mutex_; // what follows
    std::condition_variable woken_;
    bool stopping_ = false;
    std::shared_ptr<Connection> connection_; // the one in use, to cancel
    // The channel thread's, then finish()'s once it has joined it.
    bool asked_preview_ = false;
    PreviewRecords records_;
    std::mutex finish_mutex_;
    bool finished_ = false;
};

} // namespace

// The unnamed argument has no part here: with the channel built in, the result is not null.
std::unique_ptr<ClientChannel> ClientChannel::start(ChannelOptions options, bool)
{
    return std::make_unique<Channel>(std::move(options));
}

Result<ClientLook> look_at_client(const ClientPlace &place, const std::string &program_version,
                                  std::chrono::milliseconds timeout)
{
    Connection connection(timeout);
    auto login = log_in(connection, place, program_version);
    if (auto *failure = std::get_if<LoginFailure>(&login))
        return Failure{failure->line};
    const Session session = std::get<Session>(login);
    ec::Queue queue;
    Result<ec::Packet> answer = connection.exchange(ec::queue_request(true));
    if (!answer)
        return Failure{ended_line(connection, place, answer.reason())};
    if (Result<bool> taken = queue.take(*answer, true); !taken)
        return Failure{ended_line(connection, place, connection.refused(taken.reason()).reason)};
    ClientLook look;
    look.client = session.client;
    look.version = session.version;
    look.downloads = queue.downloads();
    for (ClientDownload &download : look.downloads) {
        download.client = look.client;
        download.version = look.version;
    }
    return look;
}

} // namespace dl
