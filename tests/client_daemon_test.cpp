// The client's channel against a real aMule 2.3.3 daemon (Debian's
// amule-daemon): one daemon with a loopback-only configuration (no server,
// no Kad: bench/amule.d/mkconf.sh), in a private network namespace of this
// test program's own when it may make one (root), downloads added through
// amulecmd with made-up ED2K links. karvel serve and info of the daemon's
// Temp folder show what aMule says of each download; a wrong password, a
// closed port and a daemon that goes away mid-session are one line each and
// serve goes on; --preview-first turns aMule's setting on and back off at
// the end, a SIGINT's too, and only the last of two sessions that overlap
// turns it off; what a session killed outright left on, the next turns off.
// Skipped, saying why, where amuled is not installed.
#include "child_process.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using karvel_test::ChildProcess;
using karvel_test::ProcessResult;
using karvel_test::read_text;
using karvel_test::TempDir;
using karvel_test::wait_until;

const std::string program = KARVEL_PROGRAM;
const std::string mkconf = std::string(KARVEL_SOURCE_DIR) + "/bench/amule.d/mkconf.sh";
const char *const amuled = "/usr/bin/amuled";
const char *const amulecmd = "/usr/bin/amulecmd";
constexpr int made_up = 8; // downloads added: their full queue is past what aMule sends uncompressed

// Where this program's network is: a namespace of its own with only lo
// (root), else this machine's loopback (the daemon reaches no server there
// either: none is configured).
std::string network()
{
    static const std::string where = [] {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0)
            return std::string("this machine's loopback");
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        const bool up = s >= 0 && ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                        ((request.ifr_flags |= IFF_UP | IFF_RUNNING), ioctl(s, SIOCSIFFLAGS, &request) == 0);
        if (s >= 0)
            close(s);
        return std::string(up ? "a private network namespace" : "a private network namespace without lo");
    }();
    return where;
}

uint16_t free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr *>(&address), size) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        if (s >= 0)
            close(s);
        return 0;
    }
    close(s);
    return ntohs(address.sin_port);
}

// GET of a path on 127.0.0.1:port, the body; empty when it failed.
std::string http_get(uint16_t port, const std::string &path)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    timeval limit{5, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        if (s >= 0)
            close(s);
        return {};
    }
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        close(s);
        return {};
    }
    std::string answer;
    char chunk[4096];
    ssize_t n;
    while ((n = recv(s, chunk, sizeof chunk, 0)) > 0)
        answer.append(chunk, static_cast<size_t>(n));
    close(s);
    const size_t body = answer.find("\r\n\r\n");
    return answer.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos ? answer.substr(body + 4) : "";
}


size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// One aMule daemon of the test's, in a configuration folder of its own.
class Daemon {
  public:
    explicit Daemon(const std::string &folder) : folder_(folder), ec_port_(free_port())
    {
        const uint16_t tcp = free_port(), udp = free_port();
        const ProcessResult made =
            karvel_test::run_program("/bin/bash", {mkconf, folder_, "karveltest", std::to_string(tcp),
                                                   std::to_string(udp), std::to_string(ec_port_), "0", "0"});
        EXPECT_EQ(made.status, 0) << made.err;
        process_ = std::make_unique<ChildProcess>(amuled, std::vector<std::string>{"--config-dir=" + folder_});
        up_ = wait_until([this] { return ask("status").find("Succeeded") != std::string::npos; }, 30s);
    }

    bool up() const { return up_; }
    uint16_t ec_port() const { return ec_port_; }
    std::string temp() const { return folder_ + "/Temp"; }
    std::string config() const { return folder_ + "/amule.conf"; }

    // amulecmd's answer to a command, logged in as the configuration says.
    std::string ask(const std::string &command) const
    {
        return karvel_test::run_program(amulecmd, {"-h", "127.0.0.1", "-p", std::to_string(ec_port_), "-P", "probe",
                                                   "-c", command})
            .out;
    }

    // Downloads added by made-up links, each a part.met in Temp once added;
    // a link asked again until aMule lists it (a daemon just up may let
    // one go).
    bool add(int count)
    {
        std::vector<std::string> hashes;
        for (int i = 0; i < count; ++i) {
            char hash[33];
            std::snprintf(hash, sizeof hash, "%032X", 0xC0FFEE00 + i);
            hashes.push_back(hash);
        }
        std::vector<bool> listed(hashes.size(), false);
        const bool all_listed = wait_until(
            [&] {
                for (size_t i = 0; i < hashes.size(); ++i)
                    if (!listed[i])
                        ask("add ed2k://|file|made-up-" + std::to_string(i) + ".mkv|" + std::to_string(50000000 + i) +
                            "|" + hashes[i] + "|/");
                const std::string shown = ask("show dl");
                bool all = true;
                for (size_t i = 0; i < hashes.size(); ++i) {
                    listed[i] = shown.find(hashes[i]) != std::string::npos;
                    all = all && listed[i];
                }
                return all;
            },
            30s);
        return all_listed && wait_until(
                                 [&] {
                                     int found = 0;
                                     std::error_code error;
                                     for (const auto &entry : fs::directory_iterator(temp(), error))
                                         found += entry.path().extension() == ".met" ? 1 : 0;
                                     return found == count;
                                 },
                                 20s);
    }

    // Ended as a signal ends it, its channel closing under whoever is connected.
    void kill()
    {
        process_->signal(SIGKILL);
        process_->finish(10s);
    }

  private:
    std::string folder_;
    uint16_t ec_port_;
    std::unique_ptr<ChildProcess> process_;
    bool up_ = false;
};

// Where the commands keep what outlives them (XDG_STATE_HOME): the test's, not the user's.
std::string state_home;

// A command of the program whose standard error goes to a file, to be read while it runs.
class Program {
  public:
    Program(const std::vector<std::string> &args, const std::string &err_path) : err_path_(err_path)
    {
        std::vector<std::string> words{"-c", "exec \"$0\" \"$@\" 2>\"$KARVEL_TEST_ERR\"", program};
        words.insert(words.end(), args.begin(), args.end());
        process_ = std::make_unique<ChildProcess>(
            "/bin/sh", words,
            std::map<std::string, std::string>{{"KARVEL_TEST_ERR", err_path}, {"XDG_STATE_HOME", state_home}});
    }
    ChildProcess &process() { return *process_; }
    std::string err() const { return read_text(err_path_); }
    bool says(const std::string &what, std::chrono::milliseconds within = 15s) const
    {
        return wait_until([&] { return err().find(what) != std::string::npos; }, within);
    }
    // The port of serve's page, from the line that begins with its URL.
    uint16_t port()
    {
        std::string line;
        while (process_->read_line(&line, 15s)) {
            if (line.rfind("http://127.0.0.1:", 0) == 0)
                return static_cast<uint16_t>(std::stoi(line.substr(17)));
        }
        return 0;
    }

  private:
    std::string err_path_;
    std::unique_ptr<ChildProcess> process_;
};

class ClientDaemon : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        if (!fs::exists(amuled) || !fs::exists(amulecmd))
            return;
        network();
        dir_ = new TempDir();
        state_home = dir_->path() + "/state";
        daemon_ = new Daemon(dir_->path() + "/aMule");
        if (daemon_->up())
            added_ = daemon_->add(made_up);
    }
    static void TearDownTestSuite()
    {
        delete daemon_;
        delete dir_;
        daemon_ = nullptr;
        dir_ = nullptr;
    }
    void SetUp() override
    {
        if (!fs::exists(amuled) || !fs::exists(amulecmd))
            GTEST_SKIP() << "amuled and amulecmd (Debian's amule-daemon and amule-utils) are not installed: "
                            "scripts/install-deps client installs them";
        ASSERT_TRUE(daemon_ && daemon_->up()) << "amuled did not answer on " << network();
        ASSERT_TRUE(added_) << "amuled did not add the made-up downloads";
        address_ = "127.0.0.1:" + std::to_string(daemon_->ec_port());
    }

    // A folder laid out as a client's (CLIENT/Temp beside CLIENT/amule.conf)
    // with a copy of the daemon's downloads, and an amule.conf of its own.
    std::string other_client(const std::string &name, uint16_t port, const std::string &password)
    {
        const std::string folder = dir_->path() + "/" + name;
        fs::create_directories(folder + "/Temp");
        for (const auto &entry : fs::directory_iterator(daemon_->temp()))
            fs::copy_file(entry.path(), folder + "/Temp/" + entry.path().filename().string(),
                          fs::copy_options::overwrite_existing);
        std::ofstream(folder + "/amule.conf")
            << "[eMule]\nTempDir=" << folder << "/Temp\n[ExternalConnect]\nAcceptExternalConnections=1\n"
            << "ECPort=" << port << "\nECPassword=" << password << "\n";
        return folder + "/Temp";
    }

    std::string err_file(const std::string &name) const { return dir_->path() + "/" + name + ".err"; }

    static TempDir *dir_;
    static Daemon *daemon_;
    static bool added_;
    std::string address_;
};

TempDir *ClientDaemon::dir_ = nullptr;
Daemon *ClientDaemon::daemon_ = nullptr;
bool ClientDaemon::added_ = false;

TEST_F(ClientDaemon, ServeOfTheDaemonsTempFolderListsWhatTheClientSaysOfEachDownload)
{
    Program serve({"serve", daemon_->temp(), "--port", "0"}, err_file("serve"));
    const uint16_t port = serve.port();
    ASSERT_NE(port, 0) << serve.err();
    ASSERT_TRUE(serve.says("client: aMule 2.3.3 reached on " + address_)) << serve.err();
    std::string listed;
    ASSERT_TRUE(wait_until(
        [&] {
            listed = http_get(port, "/api/downloads");
            return count_of(listed, "\"client\":{") == static_cast<size_t>(made_up);
        },
        15s))
        << listed;
    EXPECT_EQ(count_of(listed, "\"client\":{\"name\":\"aMule\",\"version\":\"2.3.3\",\"status\":\"waiting\""),
              static_cast<size_t>(made_up))
        << listed;
    EXPECT_EQ(count_of(listed, "\"sources\":0,\"transferring\":0,\"rate\":0E0,\"done\":0,\"requested\":[]"),
              static_cast<size_t>(made_up))
        << listed;
    EXPECT_EQ(count_of(listed, "\"words\":\"aMule: waiting for sources\""), static_cast<size_t>(made_up));
    // The made-up downloads are matched by their hash: each its own name.
    for (int i = 0; i < made_up; ++i)
        EXPECT_NE(listed.find("\"name\":\"made-up-" + std::to_string(i) + ".mkv\""), std::string::npos);
    serve.process().signal(SIGTERM);
    serve.process().finish();
    EXPECT_EQ(lines_of(serve.err()).size(), 1u) << serve.err();
}

TEST_F(ClientDaemon, InfoShowsTheClientReachedAndItsWordForEachDownload)
{
    const ProcessResult folder = karvel_test::run_program(program, {"info", daemon_->temp()});
    EXPECT_EQ(folder.status, 0) << folder.err;
    EXPECT_NE(folder.out.find("client: aMule 2.3.3 reached on " + address_ + "\n"), std::string::npos) << folder.out;
    EXPECT_EQ(count_of(folder.out, "  aMule: waiting for sources\n"), static_cast<size_t>(made_up)) << folder.out;
    EXPECT_EQ(folder.err, "");
    const ProcessResult one = karvel_test::run_program(program, {"info", daemon_->temp() + "/001.part.met"});
    EXPECT_NE(one.out.find("client: aMule 2.3.3 reached on " + address_ + "\naMule: waiting for sources\n"),
              std::string::npos)
        << one.out;
    // Off when asked; by hand on another port, which nothing answers.
    const ProcessResult off = karvel_test::run_program(program, {"info", "--client", "none", daemon_->temp()});
    EXPECT_EQ(off.out.find("client:"), std::string::npos) << off.out;
    const ProcessResult bad = karvel_test::run_program(program, {"info", "--client", "nowhere", daemon_->temp()});
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("--client takes auto, none or HOST:PORT, not 'nowhere'"), std::string::npos) << bad.err;
}

TEST_F(ClientDaemon, AWrongPasswordOrAClosedPortIsOneLineAndTheCommandGoesOn)
{
    struct Case {
        const char *name;
        uint16_t port;
        std::string password;
        std::vector<std::string> lines; // what it may say: one of these
    };
    const uint16_t closed = free_port();
    const std::string refused = "karvel: client: aMule on " + address_ + " refused the login (";
    const Case cases[] = {
        // aMule closes the connection of a wrong password, at times before its answer has gone out.
        {"wrong-password",
         daemon_->ec_port(),
         "2e5f6c1b4ad1f4b84a5bb1d0e3c7e0b2",
         {refused + "Authentication failed: wrong password.); going on without it\n",
          refused + "it closed the connection); going on without it\n"}},
        {"closed-port",
         closed,
         "8da843ff65205a61374b09b81ed0fa35",
         {"karvel: client: cannot reach aMule on 127.0.0.1:" + std::to_string(closed) +
          " (Connection refused); going on without it\n"}},
    };
    auto one_of = [](const std::vector<std::string> &lines, const std::string &said) {
        return std::find(lines.begin(), lines.end(), said) != lines.end();
    };
    for (const Case &one : cases) {
        SCOPED_TRACE(one.name);
        const std::string temp = other_client(one.name, one.port, one.password);
        const ProcessResult info = karvel_test::run_program(program, {"info", temp});
        EXPECT_EQ(info.status, 0);
        EXPECT_TRUE(one_of(one.lines, info.err)) << info.err;
        EXPECT_NE(info.out.find("8 downloads"), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("client:"), std::string::npos) << info.out;
        // serve lists its downloads as ever, with no word of the client.
        Program serve({"serve", temp, "--port", "0"}, err_file(one.name));
        const uint16_t port = serve.port();
        ASSERT_NE(port, 0) << serve.err();
        ASSERT_TRUE(serve.says("going on without it")) << serve.err();
        const std::string listed = http_get(port, "/api/downloads");
        EXPECT_EQ(count_of(listed, "\"id\":"), static_cast<size_t>(made_up)) << listed;
        EXPECT_EQ(listed.find("\"client\""), std::string::npos);
        serve.process().signal(SIGTERM);
        serve.process().finish();
        EXPECT_TRUE(one_of(one.lines, serve.err())) << serve.err();
    }
}

TEST_F(ClientDaemon, ADaemonThatGoesAwayMidSessionIsOneLineAndServeGoesOn)
{
    // A daemon of this test's own, ended under the channel.
    Daemon going(dir_->path() + "/going");
    ASSERT_TRUE(going.up());
    ASSERT_TRUE(going.add(1));
    Program serve({"serve", going.temp(), "--port", "0"}, err_file("going"));
    const uint16_t port = serve.port();
    ASSERT_NE(port, 0) << serve.err();
    ASSERT_TRUE(wait_until([&] { return http_get(port, "/api/downloads").find("\"client\"") != std::string::npos; },
                           15s));
    going.kill();
    ASSERT_TRUE(serve.says("went away")) << serve.err();
    std::string listed;
    EXPECT_TRUE(wait_until(
        [&] {
            listed = http_get(port, "/api/downloads");
            return listed.find("\"id\":\"001\"") != std::string::npos && listed.find("\"client\"") == std::string::npos;
        },
        10s))
        << listed;
    serve.process().signal(SIGTERM);
    serve.process().finish();
    const std::vector<std::string> said = lines_of(serve.err());
    ASSERT_EQ(said.size(), 2u) << serve.err();
    EXPECT_EQ(said[0], "karvel: client: aMule 2.3.3 reached on 127.0.0.1:" + std::to_string(going.ec_port()));
    EXPECT_EQ(said[1].rfind("karvel: client: aMule on 127.0.0.1:" + std::to_string(going.ec_port()) + " went away (", 0),
              0u)
        << said[1];
}

// Whether aMule's amule.conf comes to keep the preview setting so, within 10 s.
bool preview_saved(const Daemon &daemon, const char *value)
{
    return wait_until(
        [&] { return read_text(daemon.config()).find(std::string("PreviewPrio=") + value) != std::string::npos; },
        10s);
}

TEST_F(ClientDaemon, PreviewFirstIsOnForTheSessionAndOffAgainAtItsEndASigintsToo)
{
    auto preview_saved = [](const char *value) { return ::preview_saved(*daemon_, value); };
    ASSERT_EQ(read_text(daemon_->config()).find("PreviewPrio=1"), std::string::npos);
    // serve, ended by SIGINT as Ctrl-C ends it.
    {
        Program serve({"serve", daemon_->temp(), "--port", "0", "--preview-first"}, err_file("preview-serve"));
        ASSERT_NE(serve.port(), 0) << serve.err();
        ASSERT_TRUE(serve.says("preview setting (first and last chunks first) turned on for this session"))
            << serve.err();
        EXPECT_TRUE(preview_saved("1"));
        serve.process().signal(SIGINT);
        const ProcessResult ended = serve.process().finish();
        EXPECT_EQ(ended.status, 128 + SIGINT);
        EXPECT_NE(serve.err().find("karvel: client: aMule's preview setting turned off again, as it was\n"),
                  std::string::npos)
            << serve.err();
        EXPECT_TRUE(preview_saved("0")) << read_text(daemon_->config());
    }
    // play, ended with its player.
    {
        // A player that asks for the stream once and ends.
        const std::string script = dir_->path() + "/player.py";
        std::ofstream(script) << "import sys, urllib.request\ntry:\n    urllib.request.urlopen(sys.argv[1], "
                                 "timeout=10).read(1)\nexcept Exception:\n    pass\n";
        Program play({"play", "--wait", "0", "--player", "/usr/bin/python3 " + script, "--preview-first",
                      daemon_->temp() + "/001.part.met"},
                     err_file("preview-play"));
        const ProcessResult ended = play.process().finish(60s);
        EXPECT_EQ(ended.status, 0) << play.err();
        EXPECT_NE(play.err().find("turned on for this session"), std::string::npos) << play.err();
        EXPECT_NE(play.err().find("turned off again, as it was"), std::string::npos) << play.err();
        EXPECT_TRUE(preview_saved("0"));
    }
    // Without it, nothing changes.
    const ProcessResult plain = karvel_test::run_program(program, {"info", daemon_->temp()});
    EXPECT_EQ(plain.err.find("preview"), std::string::npos);
}

TEST_F(ClientDaemon, WhatASessionKilledOutrightLeftOnTheNextSessionTurnsOff)
{
    const struct {
        bool preview_first; // of the next session
        const char *said;   // by it at its start
    } cases[] = {
        {true, "left on by a karvel session that ended without turning it off, kept on for this session"},
        {false, "left on by a karvel session that ended without turning it off, turned off again"},
    };
    int run = 0;
    for (const auto &one : cases) {
        const std::string name = "killed-" + std::to_string(++run);
        Program killed({"serve", daemon_->temp(), "--port", "0", "--preview-first"}, err_file(name));
        ASSERT_NE(killed.port(), 0) << killed.err();
        ASSERT_TRUE(killed.says("turned on for this session")) << killed.err();
        ASSERT_TRUE(preview_saved(*daemon_, "1"));
        killed.process().signal(SIGKILL);
        killed.process().finish();
        ASSERT_NE(read_text(daemon_->config()).find("PreviewPrio=1"), std::string::npos);

        std::vector<std::string> args{"serve", daemon_->temp(), "--port", "0"};
        if (one.preview_first)
            args.push_back("--preview-first");
        Program next(args, err_file(name + "-next"));
        ASSERT_NE(next.port(), 0) << next.err();
        EXPECT_TRUE(next.says(one.said)) << next.err();
        if (!one.preview_first) {
            EXPECT_TRUE(preview_saved(*daemon_, "0")) << next.err();
        }
        next.process().signal(SIGTERM);
        next.process().finish();
        EXPECT_TRUE(preview_saved(*daemon_, "0")) << next.err();
    }
}

TEST_F(ClientDaemon, OfTwoSessionsThatOverlapOnlyTheLastToEndTurnsThePreviewSettingOff)
{
    Program first({"serve", daemon_->temp(), "--port", "0", "--preview-first"}, err_file("first"));
    ASSERT_NE(first.port(), 0) << first.err();
    ASSERT_TRUE(first.says("turned on for this session")) << first.err();
    ASSERT_TRUE(preview_saved(*daemon_, "1"));
    Program second({"serve", daemon_->temp(), "--port", "0", "--preview-first"}, err_file("second"));
    ASSERT_NE(second.port(), 0) << second.err();
    ASSERT_TRUE(second.says("preview setting")) << second.err();
    EXPECT_NE(second.err().find("is on for another karvel session already"), std::string::npos) << second.err();
    first.process().signal(SIGTERM);
    first.process().finish();
    EXPECT_NE(first.err().find("stays on for another karvel session"), std::string::npos) << first.err();
    EXPECT_NE(read_text(daemon_->config()).find("PreviewPrio=1"), std::string::npos);
    second.process().signal(SIGTERM);
    second.process().finish();
    EXPECT_NE(second.err().find("turned off again, as it was"), std::string::npos) << second.err();
    EXPECT_TRUE(preview_saved(*daemon_, "0"));
}

} // namespace
