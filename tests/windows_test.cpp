// What only the Windows runtime shows: drive-letter and backslash paths,
// directories, the NUL device, and bytes that text mode would change.
#include "fixture.h"
#include "platform.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sys/stat.h>

namespace karvel_test {
namespace {

std::string text_of(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

class Windows : public HostFixture {
  protected:
    // Opens path as the host asks for it; the stream's bytes, read in large reads.
    Bytes stream_of(const std::string &path, int32_t *status)
    {
        zeb::Stream stream(host, "file", path);
        *status = stream.open();
        Bytes all;
        // A failed open gives no bytes, so a caller has to look at *status before it judges what
        // came back.
        if (*status != 0)
            return all;
        Bytes buffer(1 << 16);
        // The loop ends at the end of the stream (0) and also at a read error (below 0), and
        // leaves *status alone. A broken read therefore shows only as missing bytes.
        for (int32_t got; (got = stream.read(buffer.data(), static_cast<int32_t>(buffer.size()))) > 0;)
            all.insert(all.end(), buffer.begin(), buffer.begin() + got);
        return all;
    }

    static std::string with(std::string path, char separator)
    {
        std::replace(path.begin(), path.end(), separator == '/' ? '\\' : '/', separator);
        return path;
    }

    bool logged(const std::string &line) const
    {
        return std::any_of(host.log.begin(), host.log.end(),
                           [&](const zeb::LogEntry &entry) { return log_line(entry.level, entry.text) == line; });
    }
};

TEST_F(Windows, DriveLetterPathOfTheFileAccessLosesItsLeadingSlash)
{
    Download download = make_download(dir, "movie.part", 3000, {{100, 50}});
    const std::string forward = with(download.met_path, '/'); // C:/users/.../movie.part.met
    // Without a drive letter the path built below would not have the form /C:/... that is under
    // test, so the test stops here.
    ASSERT_EQ(forward[1], ':');
    int32_t status = -1;
    const Bytes got = stream_of("/" + forward, &status);
    ASSERT_EQ(status, 0) << ::testing::PrintToString(take_log());
    EXPECT_TRUE(logged(debug_line("opening file `" + forward + "'")));
    EXPECT_TRUE(logged(debug_line("opening file `" + with(download.part_path, '/') + "'")));
    // The gap is given as start and length: 50 bytes from offset 100 are missing, and 3000 - 50 =
    // 2950 remain.
    EXPECT_EQ(got.size(), 2950u);
}

TEST_F(Windows, BackslashPathFindsThePartFileBesideItsPartMet)
{
    Download download = make_download(dir, "movie.part", 3000, {{0, 10}});
    const std::string met = with(download.met_path, '\\');
    int32_t status = -1;
    const Bytes got = stream_of(met, &status);
    ASSERT_EQ(status, 0) << ::testing::PrintToString(take_log());
    EXPECT_TRUE(logged(debug_line("opening file `" + with(download.part_path, '\\') + "'")));
    // The ten missing bytes at the start are left out, so the stream begins with the download's
    // byte 10 and is 2990 bytes long.
    EXPECT_TRUE(got == Bytes(download.data.begin() + 10, download.data.end()));
}

TEST_F(Windows, ADirectoryIsSeenByStatAndRefusedByOpen)
{
    karvel::file_status status{};
    ASSERT_EQ(karvel::os_defaults._stati64(dir.path().c_str(), &status), 0);
    EXPECT_EQ(status.mode & karvel::file_type_mask, static_cast<uint32_t>(_S_IFDIR));
    // Cleared first because a successful call does not reset errno: an old EACCES could otherwise
    // pass for the result of this open.
    errno = 0;
    EXPECT_EQ(karvel::os_defaults._open(dir.path().c_str(), 0), -1);
    EXPECT_EQ(errno, EACCES);

    int32_t open_status = 0;
    stream_of(dir.path(), &open_status);
    EXPECT_EQ(open_status, -666);
    EXPECT_TRUE(logged(error_line("unknown file type for `" + dir.path() + "'")));
}

TEST_F(Windows, NulIsACharacterDeviceToItsDescriptorButUnknownByName)
{
    const int fd = karvel::os_defaults._open("NUL", 0);
    ASSERT_GE(fd, 0);
    karvel::file_status status{};
    EXPECT_EQ(karvel::os_defaults._fstati64(fd, &status), 0);
    EXPECT_EQ(status.mode & karvel::file_type_mask, karvel::file_type_character);
    EXPECT_EQ(status.size, 0);
    karvel::os_defaults._close(fd);

    // The runtime's _stati64 finds no file of that name, so the module
    // reports it as missing rather than taking it as an empty device.
    int32_t open_status = 0;
    stream_of("NUL", &open_status);
    EXPECT_EQ(open_status, -666);
    EXPECT_TRUE(logged(warning_line("NUL: No such file or directory")));
}

TEST_F(Windows, UTF8NamesAreConvertedForTheNarrowFileCalls)
{
    const std::string name = "caf\xc3\xa9.part"; // café.part
    const Bytes bytes = pattern(0, 500);
    {
        // The path goes through u8path, so the file gets its true name whatever the code page is.
        // The inner block closes the file, and so flushes it, before the stream opens it.
        std::ofstream out(std::filesystem::path(dir.path()) / std::filesystem::u8path(name), std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    MetWriter met;
    met.part_name(name);
    met.gap(0, 100, 200);
    std::ofstream(std::filesystem::path(dir.path()) / std::filesystem::u8path(name + ".met"), std::ios::binary)
        << text_of(met.bytes());
    int32_t status = -1;
    const Bytes got = stream_of(dir.path() + "\\" + name + ".met", &status);
    ASSERT_EQ(status, 0) << ::testing::PrintToString(take_log());
    // Here the gap is given as start and end, the end not included: 200 - 100 = 100 of the 500
    // bytes are missing.
    EXPECT_EQ(got.size(), 400u);
    EXPECT_EQ(host.paths_converted, host.paths_freed);
}

TEST_F(Windows, CarriageReturnsLineFeedsAndCtrlZComeThroughUnchanged)
{
    // The literal is split after \x1a because a hex escape takes in every hex digit that follows:
    // joined, the f of "four" would become part of it. Ctrl-Z (0x1a) is there because text mode
    // reads it as the end of the file.
    const std::string text = "one\r\ntwo\nthree\r\r\n\x1a"
                             "four\r\n\x1a\x1a\r";
    const Bytes bytes(text.begin(), text.end());
    const std::string part = dir.write("text.part", bytes);
    MetWriter met;
    met.part_name("text.part");
    met.gap(0, 5, 9); // "two\n"
    const std::string met_path = dir.write("text.part.met", met.bytes());
    Bytes removed(bytes.begin(), bytes.begin() + 5);
    removed.insert(removed.end(), bytes.begin() + 9, bytes.end());
    Bytes zeroed = bytes;
    std::fill(zeroed.begin() + 5, zeroed.begin() + 9, 0);
    // Indexed by the module's gap mode: 0 removes the gap, 1 passes over it, which gives a reader
    // the same bytes, and 2 fills it with zeros.
    const Bytes expected[] = {removed, removed, zeroed};
    for (int mode = 0; mode < 3; ++mode) {
        host.set_option_unchecked("gap-mode", std::to_string(mode));
        int32_t status = -1;
        EXPECT_TRUE(stream_of(met_path, &status) == expected[mode]) << mode;
        EXPECT_EQ(status, 0);
    }
}

// A leading "~/" stands for HOME, which Windows seldom sets, else for the
// user's profile folder, in UTF-8 whatever the code page.
TEST(WindowsHome, IsHomeElseTheUserProfile)
{
    struct Case {
        const wchar_t *home, *profile; // nullptr: unset
        std::string expected;
    };
    // HOME wins when both are set, an unset or empty HOME gives way to the profile, and with
    // neither the result is empty.
    const Case cases[] = {
        {L"C:\\home\\me", L"C:\\Users\\me", "C:\\home\\me"},
        {nullptr, L"C:\\Users\\Jos\u00e9", "C:\\Users\\Jos\xc3\xa9"},
        {L"", L"C:\\Users\\me", "C:\\Users\\me"},
        {nullptr, nullptr, ""},
    };
    // Copies the value, since the pointer from _wgetenv may not outlive the _wputenv_s calls
    // below.
    auto saved = [](const wchar_t *name) {
        const wchar_t *value = _wgetenv(name);
        return value != nullptr ? std::optional<std::wstring>(value) : std::nullopt;
    };
    const std::optional<std::wstring> home = saved(L"HOME"), profile = saved(L"USERPROFILE");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // An empty value makes _wputenv_s remove the variable, so the rows with nullptr and L""
        // leave HOME in the same state.
        _wputenv_s(L"HOME", c.home != nullptr ? c.home : L"");
        _wputenv_s(L"USERPROFILE", c.profile != nullptr ? c.profile : L"");
        const zeb::Host fresh;
        EXPECT_EQ(fresh.home_directory, c.expected);
    }
    // Puts the environment back for later tests in this process; a variable that was unset is
    // removed again. A failed EXPECT does not leave the loop, so this still runs.
    _wputenv_s(L"HOME", home ? home->c_str() : L"");
    _wputenv_s(L"USERPROFILE", profile ? profile->c_str() : L"");
}

} // namespace
} // namespace karvel_test
