// The server's time limits with real sockets on 127.0.0.1, in-process and
// with limits short enough to wait for: a connection that sends nothing, a
// header that trickles in, an idle kept-alive connection, a client that
// stops reading are each closed within their limit (plus a margin) while
// other clients are answered; a stream whose source waits for data longer
// than any limit is not cut; idle connections at the limit give way to a
// new one; a connection past the limit of busy ones is told to come back
// and served once another has ended; clients that stop reading give way
// to the page and the list; streams that begin by waiting leave slots for
// the page, and a stream waiting for data ends when its client leaves,
// watching it once however often it waits; stop() ends a stream however fast its client
// reads; a download's files swapped for FIFOs hold up no request; requests
// sent together are answered in turn, each whole; and while the files are
// slow to look at, no look holds up a socket thread: the page is answered
// at once beside streams that play.
#include "client_simulation.h"
#include "module_fixture.h"
#include "server.h"
#include "testkit.h"
#include "watch.h"

#include <boost/asio.hpp>
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace karvel_test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using steady = std::chrono::steady_clock;
using std::chrono::milliseconds;
using karvel_server::BodySource;

constexpr milliseconds limit{600};  // each time limit the tests give the server
constexpr milliseconds margin{4000}; // beyond it, for a slow machine (sanitizers, wine)
constexpr int64_t gibibyte = int64_t{1} << 30;

double seconds(steady::duration d) { return std::chrono::duration<double>(d).count(); }

// A client on a raw socket.
class Client {
  public:
    explicit Client(unsigned short port, int receive_buffer = 0) : socket_(io_)
    {
        socket_.open(tcp::v4());
        if (receive_buffer > 0)
            socket_.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    }

    // Ends the connection with a reset, as a player killed may.
    void reset()
    {
        socket_.set_option(asio::socket_base::linger(true, 0));
        socket_.close();
    }

    // False when the server has closed.
    bool send(const std::string &bytes)
    {
        boost::system::error_code error;
        asio::write(socket_, asio::buffer(bytes), error);
        return !error;
    }

    struct Read {
        std::string bytes;
        bool closed = false; // the server ended the connection
    };
    // What comes until the server closes the connection, or until within has passed.
    Read read_until_closed(steady::duration within)
    {
        Read read;
        char buffer[65536];
        std::function<void()> next = [&] {
            socket_.async_read_some(asio::buffer(buffer), [&](boost::system::error_code error, size_t got) {
                read.bytes.append(buffer, got);
                if (error)
                    read.closed = error != asio::error::operation_aborted;
                else
                    next();
            });
        };
        next();
        io_.restart();
        io_.run_for(within);
        if (!io_.stopped()) {
            socket_.cancel();
            io_.restart();
            io_.run();
        }
        return read;
    }

  private:
    asio::io_context io_;
    tcp::socket socket_;
};

// A request that ends its connection, and the status of its answer.
int status_of(unsigned short port, const std::string &target, milliseconds within = margin)
{
    Client client(port);
    client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nConnection: close\r\n\r\n");
    const std::string answer = client.read_until_closed(within).bytes;
    if (answer.rfind("HTTP/1.1 ", 0) != 0)
        return 0;
    return std::stoi(answer.substr(9, 3));
}

// Waits for a condition with a deadline; whether it came.
bool eventually(const std::function<bool()> &condition, steady::duration within)
{
    const steady::time_point deadline = steady::now() + within;
    while (!condition()) {
        if (steady::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// Bytes of zeros, as many as told, from any place.
class Zeros : public BodySource {
  public:
    explicit Zeros(int64_t size) : size_(size) {}
    int64_t size() const override { return size_; }
    bool seek(int64_t offset) override
    {
        place_ = offset;
        return true;
    }
    int32_t read(uint8_t *buffer, int32_t length) override
    {
        const auto count = static_cast<int32_t>(std::min<int64_t>(length, size_ - place_));
        std::memset(buffer, 0, static_cast<size_t>(count));
        place_ += count;
        return count;
    }

  private:
    int64_t size_;
    int64_t place_ = 0;
};

class ServerLimits : public ModuleFixture {
  protected:
    void SetUp() override
    {
        ModuleFixture::SetUp();
        make_download(dir, "001.part", 4000, {{100, 50}});
    }

    void start(karvel_server::ServerOptions options, const std::string &folder = "", dl::CatalogOptions listing = {})
    {
        options.bind = "127.0.0.1";
        options.port = 0;
        catalog =
            std::make_unique<dl::Catalog>(std::vector<std::string>{folder.empty() ? dir.path() : folder}, listing);
        server = std::make_unique<karvel_server::Server>(module, *catalog, options);
        std::string error;
        ASSERT_TRUE(server->listen(&error)) << error;
        port = server->port();
        runner = std::thread([this] { server->run(); });
    }

    void TearDown() override
    {
        if (server) {
            server->stop();
            runner.join();
            server.reset();
        }
    }

    static karvel_server::ServerOptions short_limits()
    {
        karvel_server::ServerOptions options;
        options.request_timeout = limit;
        options.send_timeout = limit;
        return options;
    }

    std::unique_ptr<dl::Catalog> catalog;
    std::unique_ptr<karvel_server::Server> server;
    std::thread runner;
    unsigned short port = 0;
};

TEST_F(ServerLimits, ConnectionsThatSendNothingAreClosedAtTheRequestLimitWhileOthersAreAnswered)
{
    start(short_limits());
    const steady::time_point opened = steady::now();
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(std::make_unique<Client>(port));
    ASSERT_TRUE(eventually([&] { return server->connections() == 3; }, margin));
    EXPECT_EQ(status_of(port, "/api/downloads"), 200);
    for (auto &client : idle) {
        const Client::Read read = client->read_until_closed(limit + margin);
        EXPECT_TRUE(read.closed);
        EXPECT_EQ(read.bytes, ""); // no answer to no request
    }
    const steady::duration took = steady::now() - opened;
    EXPECT_GE(took, limit * 9 / 10) << seconds(took);
    EXPECT_LE(took, limit + margin) << seconds(took);
    EXPECT_TRUE(eventually([&] { return server->connections() == 0; }, margin));
}

// The responses in bytes, one after the other: each its status, its header
// and its body (a chunked one put together); empty when the bytes are not
// whole responses.
struct Answered {
    int status = 0;
    std::string header;
    std::string body;
};
std::vector<Answered> responses_in(std::string bytes, const std::vector<bool> &to_head)
{
    std::vector<Answered> found;
    auto fail = [&] { return std::vector<Answered>{}; };
    for (const bool head : to_head) {
        const size_t end = bytes.find("\r\n\r\n");
        if (end == std::string::npos || bytes.rfind("HTTP/1.1 ", 0) != 0)
            return fail();
        Answered answered;
        answered.status = std::stoi(bytes.substr(9, 3));
        answered.header = bytes.substr(0, end + 4);
        bytes.erase(0, end + 4);
        const size_t length = answered.header.find("Content-Length: ");
        if (head) {
        } else if (answered.header.find("Transfer-Encoding: chunked\r\n") != std::string::npos) {
            for (;;) {
                const size_t line = bytes.find("\r\n");
                if (line == std::string::npos)
                    return fail();
                const size_t size = std::stoul(bytes.substr(0, line), nullptr, 16);
                if (bytes.size() < line + 2 + size + 2 || bytes.compare(line + 2 + size, 2, "\r\n") != 0)
                    return fail();
                answered.body += bytes.substr(line + 2, size);
                bytes.erase(0, line + 2 + size + 2);
                if (size == 0)
                    break;
            }
        } else if (length != std::string::npos) {
            const size_t size = std::stoul(answered.header.substr(length + 16));
            if (bytes.size() < size)
                return fail();
            answered.body = bytes.substr(0, size);
            bytes.erase(0, size);
        }
        found.push_back(answered);
    }
    return bytes.empty() ? found : fail();
}

std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST_F(ServerLimits, RequestsSentTogetherAreAnsweredInTurnEachWhole)
{
    karvel_server::ServerOptions options;
    options.wait = milliseconds(0); // the download as it is
    start(options);
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    Client client(port);
    // Four requests in one write: a range across the gap (zero mode), a
    // HEAD, the stream without its gap (no length known: chunked), and a
    // range from the end that closes the connection.
    client.send("GET /stream/001 HTTP/1.1\r\n" + host + "Range: bytes=90-109\r\n\r\n" +
                "HEAD /stream/001 HTTP/1.1\r\n" + host + "\r\n" +
                "GET /stream/001?mode=remove HTTP/1.1\r\n" + host + "\r\n" +
                "GET /stream/001 HTTP/1.1\r\n" + host + "Range: bytes=3990-\r\nConnection: close\r\n\r\n");
    const Client::Read read = client.read_until_closed(margin);
    EXPECT_TRUE(read.closed);
    const std::vector<Answered> answers = responses_in(read.bytes, {false, true, false, false});
    ASSERT_EQ(answers.size(), 4u) << read.bytes.substr(0, 2000);
    EXPECT_EQ(answers[0].status, 206);
    EXPECT_THAT(answers[0].header, ::testing::HasSubstr("Content-Range: bytes 90-109/4000\r\n"));
    EXPECT_EQ(answers[0].body, text_of(pattern(90, 100)) + std::string(10, '\0'));
    EXPECT_EQ(answers[1].status, 200);
    EXPECT_THAT(answers[1].header, ::testing::HasSubstr("Content-Length: 4000\r\n"));
    EXPECT_EQ(answers[2].status, 200);
    EXPECT_EQ(answers[2].body, text_of(pattern(0, 100)) + text_of(pattern(150, 4000)));
    EXPECT_EQ(answers[3].status, 206);
    EXPECT_EQ(answers[3].body, text_of(pattern(3990, 4000)));
    EXPECT_THAT(answers[3].header, ::testing::HasSubstr("Connection: close\r\n"));
}

TEST_F(ServerLimits, APortInUseIsRefusedEvenToAServerThatSharesItsPortAlikeAndEveryListenerAnswers)
{
    start(karvel_server::ServerOptions{});
    // Another server (a second karvel) on the same port: refused, not
    // handed a share of the connections.
    karvel_server::ServerOptions same;
    same.bind = "127.0.0.1";
    same.port = port;
    dl::Catalog other_catalog({dir.path()});
    karvel_server::Server other(module, other_catalog, same);
    std::string error;
    EXPECT_FALSE(other.listen(&error));
    EXPECT_NE(error.find("cannot listen on 127.0.0.1 port " + std::to_string(port)), std::string::npos) << error;
    // New connections come to whichever listener the system picks: each
    // is answered.
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(status_of(port, "/api/downloads"), 200) << i;
}

TEST_F(ServerLimits, IdleConnectionsThatFillTheLimitGiveWayToANewOneOldestFirst)
{
    // Silent connections (a slow loris, or players' kept-alive ones) never
    // keep a request out: at the limit the oldest of them is closed.
    karvel_server::ServerOptions options;
    options.max_clients = 2;
    options.request_timeout = std::chrono::seconds(60); // they would stay that long
    start(options);
    Client first(port);
    ASSERT_TRUE(eventually([&] { return server->connections() == 1; }, margin));
    Client second(port);
    ASSERT_TRUE(eventually([&] { return server->connections() == 2; }, margin));
    const steady::time_point full = steady::now();
    EXPECT_EQ(status_of(port, "/api/downloads"), 200);
    EXPECT_LT(steady::now() - full, margin);
    const Client::Read cut = first.read_until_closed(margin);
    EXPECT_TRUE(cut.closed);
    EXPECT_EQ(cut.bytes, "");
    EXPECT_FALSE(second.read_until_closed(milliseconds(50)).closed);
}

TEST_F(ServerLimits, AHeaderThatTricklesInIsClosedAtTheRequestLimit)
{
    start(short_limits());
    Client client(port);
    const steady::time_point opened = steady::now();
    client.send("GET /api/downloads HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    // A byte of a field now and then, never the header's end.
    bool closed = false;
    while (!closed && steady::now() - opened < limit + margin) {
        closed = !client.send("X") || client.read_until_closed(milliseconds(50)).closed;
        if (!closed) {
            EXPECT_EQ(status_of(port, "/api/downloads"), 200); // the others are answered meanwhile
        }
    }
    const steady::duration took = steady::now() - opened;
    EXPECT_TRUE(closed);
    EXPECT_GE(took, limit * 9 / 10) << seconds(took);
}

TEST_F(ServerLimits, AConnectionKeptAliveIsClosedWhenIdleAfterItsAnswer)
{
    start(short_limits());
    Client client(port);
    const steady::time_point asked = steady::now();
    client.send("GET /api/downloads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    const Client::Read read = client.read_until_closed(limit + margin);
    const steady::duration took = steady::now() - asked;
    EXPECT_THAT(read.bytes, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(read.bytes, ::testing::Not(::testing::HasSubstr("Connection: close")));
    EXPECT_TRUE(read.closed);
    EXPECT_GE(took, limit * 9 / 10) << seconds(took);
}

TEST_F(ServerLimits, AClientThatStopsReadingIsCutAtTheSendLimitWhileOthersAreAnswered)
{
    karvel_server::ServerOptions options = short_limits();
    options.open_body = [](const dl::CatalogEntry &, dl::GapMode, std::string *) -> std::unique_ptr<BodySource> {
        return std::make_unique<Zeros>(gibibyte);
    };
    start(options);
    Client reader(port, 4096);
    reader.send("GET /stream/001 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    const steady::time_point asked = steady::now();
    ASSERT_TRUE(eventually([&] { return server->requests() == 1; }, margin));
    EXPECT_EQ(status_of(port, "/api/downloads"), 200);
    // The sockets' buffers fill, then nothing moves: the limit ends it.
    ASSERT_TRUE(eventually([&] { return server->connections() == 0; }, limit + margin));
    const steady::duration took = steady::now() - asked;
    EXPECT_GE(took, limit * 9 / 10) << seconds(took);
    const Client::Read read = reader.read_until_closed(margin);
    EXPECT_TRUE(read.closed);
    EXPECT_THAT(read.bytes, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(static_cast<int64_t>(read.bytes.size()), gibibyte / 16);
}

TEST_F(ServerLimits, AStreamWaitingForDataLongerThanAnyLimitIsNotCutAndHoldsUpNoOne)
{
    // A source whose first read waits as a live stream waits at a missing
    // range: well past both limits, and until the test has seen another
    // client answered.
    struct Waiting {
        std::mutex mutex;
        std::condition_variable changed;
        bool reading = false;
        bool released = false;
    };
    auto waiting = std::make_shared<Waiting>();
    class WaitingSource : public Zeros {
      public:
        explicit WaitingSource(std::shared_ptr<Waiting> waiting) : Zeros(100000), waiting_(std::move(waiting)) {}
        int32_t read(uint8_t *buffer, int32_t length) override
        {
            if (!waited_) {
                std::unique_lock lock(waiting_->mutex);
                waiting_->reading = true;
                waiting_->changed.notify_all();
                const steady::time_point until = steady::now() + limit * 3;
                waiting_->changed.wait_until(lock, until, [] { return false; });
                waiting_->changed.wait(lock, [&] { return waiting_->released; });
                waited_ = true;
            }
            return Zeros::read(buffer, length);
        }

      private:
        std::shared_ptr<Waiting> waiting_;
        bool waited_ = false;
    };
    karvel_server::ServerOptions options = short_limits();
    options.open_body = [waiting](const dl::CatalogEntry &, dl::GapMode,
                                  std::string *) -> std::unique_ptr<BodySource> {
        return std::make_unique<WaitingSource>(waiting);
    };
    start(options);
    Client client(port);
    client.send("GET /stream/001 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nConnection: close\r\n\r\n");
    {
        std::unique_lock lock(waiting->mutex);
        ASSERT_TRUE(waiting->changed.wait_for(lock, margin, [&] { return waiting->reading; }));
    }
    EXPECT_EQ(status_of(port, "/api/downloads"), 200);
    {
        std::lock_guard lock(waiting->mutex);
        waiting->released = true;
    }
    waiting->changed.notify_all();
    const Client::Read read = client.read_until_closed(limit * 3 + margin);
    EXPECT_TRUE(read.closed);
    EXPECT_THAT(read.bytes, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    const size_t header_end = read.bytes.find("\r\n\r\n");
    ASSERT_NE(header_end, std::string::npos);
    EXPECT_EQ(read.bytes.size() - header_end - 4, 100000u);
}

TEST_F(ServerLimits, AStreamWaitingForDataEndsWhenItsClientLeaves)
{
    start(karvel_server::ServerOptions{}); // live streams, with the default wait
    auto waiting = [] {
        const std::vector<dl::Playhead> heads = dl::playheads();
        return std::any_of(heads.begin(), heads.end(), [](const dl::Playhead &head) { return head.waiting; });
    };
    // The player closes, or is killed and its connection reset (which
    // Windows' sockets tell as the error of the wait on them).
    for (const bool reset : {false, true}) {
        {
            Client client(port);
            client.send("GET /stream/001 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nRange: bytes=100-\r\n\r\n");
            ASSERT_TRUE(eventually(waiting, margin)) << reset;
            if (reset)
                client.reset();
        } // the player gives up
        // Its slot free long before the wait's limit, and its place no
        // longer shown.
        EXPECT_TRUE(eventually([this] { return server->connections() == 0; }, margin)) << reset;
        EXPECT_FALSE(waiting()) << reset;
    }
}

TEST_F(ServerLimits, ADownloadWithNothingReceivedYetIsServedAsItsBytesCome)
{
    // A player started as the link is added: the client has written an
    // empty part file and a part.met with one gap over the whole.
    TempDir temp;
    constexpr size_t chunk = 4096;
    ClientSimulation c(temp.path(), "001", pattern(0, 4 * chunk), ClientSimulation::Layout::amule, chunk, 1, "film.mkv");
    c.start({});
    start(karvel_server::ServerOptions{}, temp.path());
    Client list(port);
    list.send("GET /api/downloads HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    const std::string downloads = list.read_until_closed(margin).bytes;
    EXPECT_THAT(downloads, ::testing::HasSubstr(R"("url":"/stream/001")"));
    EXPECT_THAT(downloads, ::testing::HasSubstr(R"("state":"nothing yet")"));
    EXPECT_THAT(downloads, ::testing::Not(::testing::HasSubstr(R"("error")")));
    Client player(port);
    player.send("GET /stream/001 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
    std::thread client([&c] {
        while (!c.complete()) {
            eventually(
                [] {
                    const std::vector<dl::Playhead> heads = dl::playheads();
                    return std::any_of(heads.begin(), heads.end(), [](const dl::Playhead &head) { return head.waiting; });
                },
                margin);
            c.step();
        }
    });
    const Client::Read read = player.read_until_closed(margin * 4);
    client.join();
    EXPECT_TRUE(read.closed);
    EXPECT_THAT(read.bytes, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(read.bytes, ::testing::HasSubstr("Content-Length: 16384\r\n"));
    const size_t header_end = read.bytes.find("\r\n\r\n");
    ASSERT_NE(header_end, std::string::npos);
    const Bytes whole = pattern(0, 4 * chunk);
    EXPECT_EQ(read.bytes.substr(header_end + 4), std::string(whole.begin(), whole.end()));
}

#ifndef _WIN32
// A client's files swapped for FIFOs and back, over and over, while the
// list is asked for, the stream is asked for and a live stream reads: the
// open of a FIFO waits for a writer, for good, so a look that saw a regular
// file and an open that met the FIFO would hold a request or a read up.
// Every request is answered within the margin, every read returns.
TEST_F(ServerLimits, FilesSwappedForFifosHoldUpNoRequestAndNoRead)
{
    start(karvel_server::ServerOptions{}); // live streams, with the default wait
    const std::string met = dir.file("001.part.met"), part = dir.file("001.part");
    const std::string met_fifo = dir.file("met.fifo"), part_fifo = dir.file("part.fifo");
    ASSERT_EQ(mkfifo(met_fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(part_fifo.c_str(), 0600), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        std::error_code error;
        while (!stop) {
            for (const auto &[file, fifo] : {std::pair{met, met_fifo}, std::pair{part, part_fifo}}) {
                fs::rename(file, file + ".real", error);
                fs::rename(fifo, file, error);
                fs::rename(file, fifo, error);
                fs::rename(file + ".real", file, error);
                ++swaps;
            }
        }
    });
    std::atomic<int> streams_read{0};
    std::atomic<bool> reader_done{false};
    std::thread reader([&] {
        std::vector<uint8_t> buffer(1000);
        while (!stop) {
            dl::LiveOptions live;
            live.wait = milliseconds(0);
            dl::Result<std::unique_ptr<dl::LiveStream>> stream =
                dl::LiveStream::open(module, met, dl::OpenOptions::in_mode(dl::GapMode::zero), live);
            while (stream && (*stream)->read(buffer.data(), static_cast<int32_t>(buffer.size())) > 0) {
            }
            ++streams_read;
        }
        reader_done = true;
    });

    // Held up is held for good; a busy machine (a CI's two cores, the
    // other tests at once) may take seconds for one.
    const milliseconds held_up{15000};
    // Asked as a page does, and the stream's head as a player does.
    auto answered = [this, held_up](const std::string &target, const std::string &range) {
        Client client(port);
        client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nRange: " + range + "\r\nConnection: close\r\n\r\n");
        const Client::Read read = client.read_until_closed(held_up);
        return read.closed && read.bytes.rfind("HTTP/1.1 ", 0) == 0;
    };
    // Till the first that goes unanswered: the ones held up fill the server.
    std::string unanswered;
    for (int i = 0; i < 300 && unanswered.empty(); ++i) {
        if (const int status = status_of(port, "/api/downloads", held_up); status != 200)
            unanswered = "list " + std::to_string(i + 1) + " (status " + std::to_string(status) + ")";
        else if (i % 10 == 0 && !answered("/stream/001?mode=zero", "bytes=0-99"))
            unanswered = "stream " + std::to_string(i / 10 + 1);
    }
    const int streams_before = streams_read.load();
    // Held for good is what fails; slow (the sanitizers, a busy machine) is not.
    const bool reading = wait_until([&] { return streams_read.load() > streams_before; }, milliseconds(30000));
    stop = true;
    swapper.join();
    // An open that waits is freed by a writer, so that the test ends.
    wait_until(
        [&] {
            bool freed = false;
            for (const std::string &fifo : {met_fifo, part_fifo}) {
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer != -1) {
                    ::close(writer);
                    freed = true;
                }
            }
            return !freed && reader_done.load();
        },
        margin);
    reader.join();
    EXPECT_EQ(unanswered, "") << "went unanswered, while the files were swapped " << swaps.load() << " times";
    EXPECT_TRUE(reading) << "the live stream's read has not returned";
}
#endif

TEST_F(ServerLimits, AConnectionPastTheLimitIsToldToComeBackAndServedOnceOneEnds)
{
    // Every slot busy making its answer (a read of a slow source): none
    // gives way.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        int reading = 0;
        bool open = false;
    };
    auto gate = std::make_shared<Gate>();
    class GatedSource : public Zeros {
      public:
        explicit GatedSource(std::shared_ptr<Gate> gate) : Zeros(gibibyte), gate_(std::move(gate)) {}
        int32_t read(uint8_t *buffer, int32_t length) override
        {
            {
                std::unique_lock lock(gate_->mutex);
                ++gate_->reading;
                gate_->changed.notify_all();
                gate_->changed.wait(lock, [&] { return gate_->open; });
            }
            return Zeros::read(buffer, length);
        }

      private:
        std::shared_ptr<Gate> gate_;
    };
    karvel_server::ServerOptions options;
    options.max_clients = 2;
    options.send_timeout = std::chrono::seconds(60); // the held ones stay
    options.open_body = [gate](const dl::CatalogEntry &, dl::GapMode, std::string *) -> std::unique_ptr<BodySource> {
        return std::make_unique<GatedSource>(gate);
    };
    start(options);
    auto first = std::make_unique<Client>(port, 4096);
    Client second(port, 4096);
    for (Client *client : {first.get(), &second})
        client->send("GET /stream/001 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, margin, [&] { return gate->reading >= 1; }));
    }
    // The other's answer made, or waiting for a reading thread.
    ASSERT_TRUE(eventually([&] { return server->requests() == 2; }, margin));
    {
        Client third(port);
        third.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        const std::string answer = third.read_until_closed(margin).bytes;
        EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 503 "));
        EXPECT_THAT(answer, ::testing::HasSubstr("Retry-After: 1\r\n"));
        EXPECT_THAT(answer, ::testing::HasSubstr("Connection: close\r\n"));
    }
    {
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    first.reset();
    EXPECT_TRUE(eventually([&] { return status_of(port, "/api/downloads") == 200; }, margin));
}

TEST_F(ServerLimits, StreamsThatBeginByWaitingLeaveSlotsForThePageAndFreeThemWhenTheirClientsLeave)
{
    // Players that ask for a range in a gap, as many as the budget of
    // waiting streams allows (all but an eighth of the slots); one more is
    // asked to come back while the page is still answered; the slots are
    // free as soon as the players hang up, long before the wait's limit.
    karvel_server::ServerOptions options;
    options.max_clients = 16;
    options.wait = std::chrono::seconds(60);
    start(options);
    const size_t budget = 14;
    const std::string ask = "GET /stream/001 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nRange: bytes=100-\r\n\r\n";
    auto waiting = [] {
        const std::vector<dl::Playhead> heads = dl::playheads();
        return static_cast<size_t>(std::count_if(heads.begin(), heads.end(), [](const dl::Playhead &h) { return h.waiting; }));
    };
    std::vector<std::unique_ptr<Client>> players;
    for (size_t i = 0; i < budget; ++i) {
        players.push_back(std::make_unique<Client>(port));
        players.back()->send(ask);
    }
    ASSERT_TRUE(eventually([&] { return waiting() == budget; }, margin)) << waiting();
    Client one_more(port);
    one_more.send(ask);
    const std::string answer = one_more.read_until_closed(margin).bytes;
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 503 "));
    EXPECT_THAT(answer, ::testing::HasSubstr("waiting for data"));
    EXPECT_EQ(status_of(port, "/api/downloads"), 200);
    EXPECT_EQ(status_of(port, "/"), 200);
    players.clear(); // they give up
    EXPECT_TRUE(eventually([&] { return server->connections() == 0 && waiting() == 0; }, margin))
        << server->connections() << " " << waiting();
    players.push_back(std::make_unique<Client>(port));
    players.back()->send(ask);
    EXPECT_TRUE(eventually([&] { return waiting() == 1; }, margin));
}

TEST_F(ServerLimits, ClientsThatStopReadingHoldNoSlotThePageAndTheListNeed)
{
    // More clients than there are slots ask and never read (a small receive
    // buffer, full at once): for a stream each, or for requests pipelined
    // by the thousand that are not found (no token needed). The page and
    // the list are answered all the same, long before the send limit.
    struct Case {
        const char *what;
        std::string target;
        int requests; // in one write
    };
    std::vector<Case> cases = {{"a stream each", "/secret/stream/001", 1}};
#ifndef _WIN32
    // Wine's loopback takes the answers of 20,000 requests whatever the
    // receive buffer: its senders never stall within the margin.
    cases.push_back({"pipelined requests not found", "/nothing", 20000});
#endif
    for (const Case &asked : cases) {
        SCOPED_TRACE(asked.what);
        karvel_server::ServerOptions options;
        options.token = "secret";
        options.open_body = [](const dl::CatalogEntry &, dl::GapMode, std::string *) -> std::unique_ptr<BodySource> {
            return std::make_unique<Zeros>(gibibyte);
        };
        start(options);
        std::string bytes;
        for (int i = 0; i < asked.requests; ++i)
            bytes += "GET " + asked.target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        asio::io_context io;
        std::vector<std::unique_ptr<tcp::socket>> stalled;
        const size_t clients = server->max_clients() + 8;
        for (size_t i = 0; i < clients; ++i) {
            auto socket = std::make_unique<tcp::socket>(io);
            socket->open(tcp::v4());
            socket->set_option(asio::socket_base::receive_buffer_size(4096));
            socket->connect({asio::ip::make_address("127.0.0.1"), port});
            asio::async_write(*socket, asio::buffer(bytes), [](boost::system::error_code, size_t) {});
            stalled.push_back(std::move(socket));
        }
        std::thread writing([&io] { io.run(); });
        EXPECT_TRUE(eventually([&] { return server->connections() >= server->max_clients(); }, margin))
            << server->connections() << " connections, " << server->requests() << " requests read";
        // Until every sender has stalled: no request read for a while.
        uint64_t read = server->requests();
        steady::time_point since = steady::now();
        EXPECT_TRUE(eventually(
            [&] {
                if (server->requests() != read) {
                    read = server->requests();
                    since = steady::now();
                }
                return steady::now() - since > milliseconds(200);
            },
            margin * 4));
        const steady::time_point full = steady::now();
        for (const std::string target : {"/secret/", "/secret/api/downloads"}) {
            int status = 0;
            EXPECT_TRUE(eventually([&] { return (status = status_of(port, target)) == 200; }, margin))
                << target << " " << status << " after " << seconds(steady::now() - full) << " s, "
                << server->requests() << " requests read";
        }
        io.stop();
        writing.join();
        stalled.clear();
        server->stop();
        runner.join();
        server.reset();
    }
}

TEST_F(ServerLimits, TheVerboseLogNamesNoToken)
{
    karvel_server::ServerOptions options;
    options.verbose = true;
    options.token = "localsecret";
    options.remote_token = "remotesecret";
    start(options);
    ::testing::internal::CaptureStderr();
    const std::vector<std::string> targets = {"/localsecret/api/downloads", "/remotesecret/api/downloads",
                                              "/localsecret", "/remotesecret?x"};
    for (const std::string &target : targets)
        status_of(port, target);
    const bool ended = eventually([&] { return server->connections() == 0; }, margin);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("secret"))) << log;
    EXPECT_THAT(log, ::testing::HasSubstr("GET /TOKEN/api/downloads 200")) << log;
    EXPECT_THAT(log, ::testing::HasSubstr("GET /TOKEN?x ")) << log;
}

TEST_F(ServerLimits, AResponseThatWaitsManyTimesWatchesItsClientOnce)
{
    // A stream whose reads wait again and again, each for the next snapshot
    // of its download (a client that says something new every second):
    // its waits are many, its watches of the client's hang-up one.
    auto watchers = dl::Watchers::make();
    const std::shared_ptr<dl::Watcher> watcher = watchers->of(dir.file("001.part.met"));
    ASSERT_TRUE(watcher->current()->reading);
    const std::string hash = watcher->current()->reading->read().download.hash;
    constexpr int times = 300;
    auto read = std::make_shared<std::atomic<int>>(0);
    class WaitsEachTime : public Zeros {
      public:
        WaitsEachTime(std::shared_ptr<dl::Watcher> watcher, std::shared_ptr<std::atomic<int>> read)
            : Zeros(1000), watcher_(std::move(watcher)), read_(std::move(read))
        {
        }
        int32_t read_now(uint8_t *buffer, int32_t length, Wait *wait, bool) override
        {
            if (*read_ >= times)
                return read(buffer, length);
            wait->watcher = watcher_;
            wait->seen = watcher_->published()->number;
            wait->until = steady::now() + std::chrono::minutes(10);
            ++*read_;
            return BodySource::waits;
        }
        bool may_block() const override { return false; }
        bool would_wait() const override { return *read_ < times; }

      private:
        std::shared_ptr<dl::Watcher> watcher_;
        std::shared_ptr<std::atomic<int>> read_;
    };
    karvel_server::ServerOptions options;
    options.open_body = [watcher, read](const dl::CatalogEntry &, dl::GapMode,
                                        std::string *) -> std::unique_ptr<BodySource> {
        return std::make_unique<WaitsEachTime>(watcher, read);
    };
    start(options);
    Client client(port);
    client.send("GET /stream/001 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                "\r\nConnection: close\r\n\r\n");
    size_t most = 0;
    for (int i = 1; i <= times; ++i) {
        ASSERT_TRUE(eventually([&] { return *read >= i; }, margin)) << i;
        most = std::max(most, server->hang_up_watches());
        dl::ClientDownload said;
        said.client = "aMule";
        said.hash = hash;
        said.done = static_cast<uint64_t>(i); // something new each time
        watchers->client_said({said});
    }
    EXPECT_LE(most, 1u);
    const Client::Read answer = client.read_until_closed(margin);
    EXPECT_TRUE(answer.closed);
    EXPECT_THAT(answer.bytes, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(answer.bytes.size() - answer.bytes.find("\r\n\r\n") - 4, 1000u);
    EXPECT_TRUE(eventually([&] { return server->hang_up_watches() == 0; }, margin));
}

// stop() ends a connection whose client reads as fast as the stream comes
// (each write done at once, none waited for).
TEST_F(ServerLimits, StopEndsAStreamWhoseClientReadsEverythingAtOnce)
{
    // A source that hands out one chunk each time the test feeds it, and
    // ends when released.
    struct Feed {
        std::mutex mutex;
        std::condition_variable changed;
        int credits = 0;
        bool released = false;
    };
    auto feed = std::make_shared<Feed>();
    class FedSource : public Zeros {
      public:
        explicit FedSource(std::shared_ptr<Feed> feed) : Zeros(gibibyte), feed_(std::move(feed)) {}
        int32_t read(uint8_t *buffer, int32_t length) override
        {
            std::unique_lock lock(feed_->mutex);
            feed_->changed.wait(lock, [&] { return feed_->credits > 0 || feed_->released; });
            if (feed_->released)
                return 0;
            --feed_->credits;
            lock.unlock();
            return Zeros::read(buffer, std::min<int32_t>(length, 65536));
        }

      private:
        std::shared_ptr<Feed> feed_;
    };
    auto give = [&](int credits, bool release) {
        {
            std::lock_guard lock(feed->mutex);
            feed->credits += credits;
            feed->released = feed->released || release;
        }
        feed->changed.notify_all();
    };
    karvel_server::ServerOptions options = short_limits();
    options.send_timeout = std::chrono::seconds(60);
    options.open_body = [feed](const dl::CatalogEntry &, dl::GapMode, std::string *) -> std::unique_ptr<BodySource> {
        return std::make_unique<FedSource>(feed);
    };
    start(options);

    // The client reads whatever comes, at once, on a thread of its own.
    std::atomic<size_t> got{0};
    std::atomic<bool> closed{false};
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request =
        "GET /stream/001 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::thread reader([&] {
        std::vector<char> buffer(1 << 20);
        boost::system::error_code error;
        while (!error) {
            const size_t n = socket.read_some(asio::buffer(buffer), error);
            got += n;
        }
        closed = true;
    });
    give(1, false);
    const bool streaming = eventually([&] { return got.load() > 65536; }, margin);
    EXPECT_TRUE(streaming);

    server->stop();
    // Chunks go on being fed, each once the one before has reached the
    // client: the server is to end the connection within the margin.
    const steady::time_point stopped = steady::now();
    int fed_after_stop = 0;
    while (streaming && !closed && steady::now() - stopped < margin) {
        const size_t before = got;
        give(1, false);
        ++fed_after_stop;
        eventually([&] { return got.load() > before || closed.load(); }, margin);
    }
    const bool cut = closed.load();
    give(0, true); // whatever happens, the source ends now
    reader.join();
    EXPECT_TRUE(cut);
    EXPECT_LT(fed_after_stop, 8) << "the connection went on after stop(): " << fed_after_stop << " chunks ("
                                 << got.load() << " bytes in all) sent in " << seconds(steady::now() - stopped)
                                 << " s";
}

// Files slow to look at (a Temp folder on a network share): the watchers'
// looks and the catalog's, through the one seam they share.
class SlowLooks final : public dl::FileLooks {
  public:
    explicit SlowLooks(milliseconds each) : each_(each) {}
    std::atomic<bool> slow{false};
    karvel_os::FileStamp stamp(const std::string &path) override
    {
        pause();
        return real_->stamp(path);
    }
    std::vector<std::pair<uint64_t, uint64_t>> holes(const std::string &path, uint64_t from, uint64_t to) override
    {
        return real_->holes(path, from, to);
    }
    std::vector<std::pair<uint64_t, uint64_t>> zeros(const std::string &path, uint64_t from, uint64_t to,
                                                    uint64_t block) override
    {
        return real_->zeros(path, from, to, block);
    }
    dl::Result<dl::PartMetRead> read(const std::string &met_path) override
    {
        pause();
        return real_->read(met_path);
    }

  private:
    void pause() const
    {
        if (slow)
            std::this_thread::sleep_for(each_); // what the slow file system costs each look
    }
    const milliseconds each_;
    const std::shared_ptr<dl::FileLooks> real_ = dl::system_file_looks();
};

TEST_F(ServerLimits, NoLookAtSlowFilesHoldsUpTheSocketThreadsThePageIsAnsweredOnWhileStreamsPlay)
{
    constexpr int64_t size = 64 << 20;
    make_download(dir, "002.part", size, {{size - 1000, 1000}});
    constexpr milliseconds slow_look{700};
    auto looks = std::make_shared<SlowLooks>(slow_look);
    dl::WatchOptions watching;
    watching.looks = looks;
    karvel_server::ServerOptions options;
    options.watchers = dl::Watchers::make(watching);
    start(options, "", {.looks = looks, .watch = options.watchers});
    // Streams on every socket thread (the server shares them round the
    // processors), each read a little at a time, as a player reads.
    const size_t streams = 2 * std::max(1U, std::thread::hardware_concurrency());
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    std::atomic<uint64_t> received{0};
    std::vector<std::thread> players;
    for (size_t i = 0; i < streams; ++i) {
        players.emplace_back([&] {
            asio::io_context io;
            tcp::socket socket(io);
            socket.open(tcp::v4());
            socket.set_option(asio::socket_base::receive_buffer_size(16384));
            socket.connect({asio::ip::make_address("127.0.0.1"), port});
            asio::write(socket, asio::buffer("GET /stream/002?mode=zero HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(port) + "\r\nRange: bytes=0-33554431\r\n\r\n"));
            char buffer[16384];
            bool first = true;
            boost::system::error_code error;
            while (!done && !error) {
                const size_t got = socket.read_some(asio::buffer(buffer), error);
                if (first && got > 0) {
                    first = false;
                    ++answered;
                }
                received += got;
                std::this_thread::sleep_for(milliseconds(5)); // a player's pace
            }
        });
    }
    EXPECT_TRUE(eventually([&] { return answered == static_cast<int>(streams); }, margin));
    looks->slow = true;
    const uint64_t before = received;
    // Asked over a few looks' time, as a user's page asks now and then.
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        const steady::time_point asked = steady::now();
        const int status = status_of(port, "/", margin);
        times.push_back(seconds(steady::now() - asked));
        EXPECT_EQ(status, 200);
        std::this_thread::sleep_for(milliseconds(100)); // the next request's pace, not a wait for anything
    }
    // The streams went on meanwhile, their looks made on the reading threads.
    EXPECT_TRUE(eventually([&] { return received > before + streams * 65536; }, margin * 2));
    looks->slow = false;
    done = true;
    for (std::thread &player : players)
        player.join();
    std::sort(times.begin(), times.end());
    std::printf("the page beside %zu streams, the files' looks %lld ms each: %.1f ms at the median, %.1f ms at most\n",
                streams, static_cast<long long>(slow_look.count()), times[times.size() / 2] * 1000, times.back() * 1000);
    // Within half a look: none waited on one.
    EXPECT_LT(times.back(), seconds(slow_look) / 2);
}

} // namespace
} // namespace karvel_test
