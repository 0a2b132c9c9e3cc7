// Where a client's channel is: aMule's amule.conf beside its Temp folder,
// or ~/.aMule/amule.conf naming that folder, and amulecmd's remote.conf for
// a password; built on every platform, whether or not the channel is.
#include "client_channel.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace dl {

namespace fs = std::filesystem;

namespace {

// Changes only A to Z, by hand, so the result does not hang on the locale and bytes of UTF-8 text
// pass through untouched.
std::string lower(std::string text)
{
    for (char &c : text)
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    return text;
}

// The '\r' matters at the end only: files are read in binary, so a line ended by CRLF still
// carries it after getline. Text that is all blanks comes back empty.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text.pop_back();
    size_t first = 0;
    while (first < text.size() && (text[first] == ' ' || text[first] == '\t'))
        ++first;
    return text.substr(first);
}

bool parse_port(const std::string &text, int64_t *port)
{
    // Checked before the conversion, so std::stoll sees one to five digits and can neither throw
    // nor overflow; signs and blanks are refused too.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *port = std::stoll(text);
    // "65536" passes the digit check and is refused here, as is "0". *port has been written by
    // then, so callers may use it only when the result is true.
    return *port > 0 && *port <= 65535;
}

// The value of a key in one section of an INI file (amule.conf,
// remote.conf), case ignored in both; none when it has none.
std::optional<std::string> ini_value(const fs::path &file, const std::string &section, const std::string &key)
{
    // A file that cannot be opened gives no lines, and so ends as nullopt, just like a missing
    // key.
    std::ifstream in(file, std::ios::binary);
    std::string line, current;
    const std::string wanted_section = lower(section), wanted_key = lower(key);
    while (std::getline(in, line)) {
        line = trimmed(line);
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            // Lines before the first header belong to the section "", since current starts empty.
            current = lower(line.substr(1, line.size() - 2));
            continue;
        }
        // Split at the first '=', so a value may hold further ones: "a=b=c" gives "b=c". The first
        // matching key wins, and a key present without a value gives an empty string, not nullopt.
        const size_t equals = line.find('=');
        if (current == wanted_section && equals != std::string::npos && lower(trimmed(line.substr(0, equals))) == wanted_key)
            return trimmed(line.substr(equals + 1));
    }
    return std::nullopt;
}

std::string home_folder()
{
    const char *home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

std::string canonical_of(const fs::path &path)
{
    std::error_code error;
    // The weakly form accepts a path whose last parts do not exist. On an error the path is used
    // as it was given.
    const fs::path found = fs::weakly_canonical(fs::absolute(path, error), error);
    std::string text = (error ? path : found).string();
    // Two spellings of a folder must compare equal in config_of_folder, and parent_path of
    // "/x/Temp/" would be "/x/Temp" rather than "/x". The size test keeps the root "/".
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

// The folder a path serves from: the path when it is a folder, else its folder.
std::string folder_of_path(const std::string &path)
{
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    // A path that does not exist is no directory, so it counts as a file and gives its parent.
    return canonical_of(fs::is_directory(absolute, error) ? absolute : absolute.parent_path());
}

// The amule.conf of the client whose Temp folder that is: beside it, or
// ~/.aMule/amule.conf when it names it as its TempDir.
std::optional<fs::path> config_of_folder(const std::string &folder)
{
    // For the folder "/x/Temp" this is "/x/amule.conf". It is taken by its presence alone, without
    // reading its TempDir.
    const fs::path beside = fs::path(folder).parent_path() / "amule.conf";
    std::error_code error;
    if (fs::is_regular_file(beside, error))
        return beside;
    const std::string home = home_folder();
    if (home.empty())
        return std::nullopt;
    const fs::path standard = fs::path(home) / ".aMule" / "amule.conf";
    const std::optional<std::string> temp = ini_value(standard, "eMule", "TempDir");
    // TempDir goes through canonical_of as folder did, so symbolic links or a trailing slash do
    // not keep the two from matching.
    if (temp && !temp->empty() && canonical_of(*temp) == folder)
        return standard;
    return std::nullopt;
}

ClientPlace place_of_config(const fs::path &config)
{
    ClientPlace place;
    place.config = config.string();
    const std::string address = ini_value(config, "ExternalConnect", "ECAddress").value_or("");
    // The wildcard addresses mean listening on every interface and name no host to connect to, so
    // ClientPlace's default host stays.
    if (!address.empty() && address != "0.0.0.0" && address != "::")
        place.host = address;
    int64_t port = 0;
    // A missing or malformed port leaves the default of ClientPlace in place.
    if (const std::optional<std::string> text = ini_value(config, "ExternalConnect", "ECPort");
        text && parse_port(*text, &port))
        place.port = static_cast<uint16_t>(port);
    place.password_md5 = lower(ini_value(config, "ExternalConnect", "ECPassword").value_or(""));
    return place;
}

} // namespace

std::string ClientPlace::address() const
{
    // A host with a colon is an IPv6 address and needs brackets to set it apart from the port:
    // "::1" with port 4000 gives "[::1]:4000". place_named reads this form back.
    return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<ClientPlace> client_of_paths(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        if (path == "-")
            continue; // standard input lies in no client's folder
        const std::optional<fs::path> config = config_of_folder(folder_of_path(path));
        if (!config)
            continue;
        // Only the exact value "1" counts as on. A client with it off is passed over, and the next
        // path may still find another.
        if (ini_value(*config, "ExternalConnect", "AcceptExternalConnections").value_or("0") != "1")
            continue;
        return place_of_config(*config);
    }
    return std::nullopt;
}

// Tries the configurations of the paths in order, then the one in the home folder, then
// remote.conf, and returns the first password that is not empty. Unlike client_of_paths, it does
// not ask whether external connections are accepted.
std::string password_for(const std::vector<std::string> &paths)
{
    for (const std::string &path : paths) {
        if (path == "-")
            continue;
        if (const std::optional<fs::path> config = config_of_folder(folder_of_path(path))) {
            if (std::string password = place_of_config(*config).password_md5; !password.empty())
                return password;
        }
    }
    const std::string home = home_folder();
    if (home.empty())
        return {};
    if (std::string password = place_of_config(fs::path(home) / ".aMule" / "amule.conf").password_md5;
        !password.empty())
        return password;
    return lower(ini_value(fs::path(home) / ".aMule" / "remote.conf", "EC", "Password").value_or(""));
}

std::optional<ClientPlace> place_named(const std::string &text)
{
    // The last colon parts host from port, so the colons inside "[::1]:4000" stay with the host. A
    // colon at 0 would leave the host empty, which host.front() below does not allow.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return std::nullopt;
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        // Three characters at least, so "[]" is refused.
        if (host.size() < 3 || host.back() != ']')
            return std::nullopt;
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        return std::nullopt; // an IPv6 address goes in brackets
    }
    int64_t port = 0;
    if (!parse_port(text.substr(colon + 1), &port))
        return std::nullopt;
    // Only host and port are filled in; the password has to come from elsewhere, such as
    // password_for.
    ClientPlace place;
    place.host = host;
    place.port = static_cast<uint16_t>(port);
    return place;
}

} // namespace dl
