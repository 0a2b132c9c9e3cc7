/*
 * Candidate Temp folders come from the TempDir in a client's INI file and from the Temp folder in
 * the client's own folder. client_temp_folders() starts from the machine's usual places,
 * temp_folder_within() from one folder it is given. Both gather through add(), which drops paths
 * that are not folders and repeats of known ones, so the order of the calls decides which finding
 * is kept. client_setting() does the reading for them: it brings the file to UTF-8, then searches
 * it line by line.
 */
#include "client_folders.h"

#include "text.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace dl {

namespace {

namespace fs = std::filesystem;

// 4u << 20 is 4,194,304. client_setting() reads no further, so a key beyond that counts as absent.
constexpr size_t largest_settings = 4u << 20; // bytes; no client's INI file comes near it

// Takes a code point up to 0x10FFFF that is no surrogate; utf8_of_utf16le() sees to both. U+00E9,
// for one, takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void append_utf8(std::string &out, uint32_t code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16LE (eMule writes its preferences.ini so) as UTF-8; a lone
// surrogate becomes U+FFFD.
std::string utf8_of_utf16le(const std::string &bytes)
{
    std::string out;
    // at + 1 keeps both bytes of a unit inside the text; an odd last byte is dropped.
    for (size_t at = 0; at + 1 < bytes.size(); at += 2) {
        uint32_t unit = static_cast<uint8_t>(bytes[at]) | (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1])) << 8);
        if (unit >= 0xD800 && unit < 0xDC00 && at + 3 < bytes.size()) {
            const uint32_t low =
                static_cast<uint8_t>(bytes[at + 2]) | (static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 8);
            if (low >= 0xDC00 && low < 0xE000) {
                // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                // Steps over the low half; the loop's own step passes the high one.
                at += 2;
                continue;
            }
        }
        append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
    return out;
}

bool is_folder(const std::string &path)
{
    std::error_code error;
    return !path.empty() && fs::is_directory(path, error);
}

// A folder named by a client's configuration, relative ones taken from the
// configuration's own folder.
std::string named_folder(const fs::path &config, const std::string &named)
{
    const fs::path path(named);
    // With the configuration /home/me/.aMule/amule.conf, "../dl" becomes /home/me/dl. The dots are
    // resolved in the text alone, without following links.
    return path.is_absolute() ? path.lexically_normal().string() : (config.parent_path() / path).lexically_normal().string();
}

bool same_folder(const std::string &a, const std::string &b)
{
    std::error_code error;
    // Compares what the paths lead to, not their spelling, so a link and its target are one
    // folder. An error counts as different.
    return fs::equivalent(a, b, error);
}

void add(std::vector<ClientFolder> &found, ClientFolder folder)
{
    if (!is_folder(folder.folder))
        return;
    for (const ClientFolder &known : found) {
        if (same_folder(known.folder, folder.folder))
            return;
    }
    found.push_back(std::move(folder));
}

// A client's folder (aMule's ~/.aMule, eMule's installation or its folder
// of application data): its configuration's TempDir, then its own Temp.
void look_in(std::vector<ClientFolder> &found, const std::string &client, const fs::path &folder,
             const std::vector<fs::path> &configs)
{
    for (const fs::path &config : configs) {
        const std::string named = client_setting(config.string(), "TempDir");
        if (!named.empty())
            add(found, {client, named_folder(config, named), "TempDir of " + config.string()});
    }
    // Added after the TempDir, so where both are the same folder the finding that names the
    // configuration is kept.
    add(found, {client, (folder / "Temp").string(), client + "'s own Temp folder"});
}

std::vector<fs::path> emule_configs(const fs::path &folder)
{
    return {folder / "config" / "preferences.ini", folder / "preferences.ini"};
}

bool holds_a_part_met(const std::string &folder)
{
    std::error_code error;
    // A folder that cannot be read sets error and ends the loop, which gives false as an empty one
    // does.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().filename().string().ends_with(".part.met"))
            return true;
    }
    return false;
}

} // namespace

std::string client_setting(const std::string &file, const std::string &key)
{
    std::ifstream in(file, std::ios::binary);
    std::string bytes;
    bytes.resize(largest_settings);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Cut to what was really read. A file that could not be opened leaves no bytes, so the search
    // below finds nothing and the result is empty.
    bytes.resize(static_cast<size_t>(in.gcount()));
    // The mark has to go before the search, or a key on the first line would not match.
    if (bytes.starts_with("\xFF\xFE"))
        bytes = utf8_of_utf16le(bytes.substr(2));
    else if (bytes.starts_with("\xEF\xBB\xBF"))
        bytes = bytes.substr(3);
    std::istringstream lines(bytes);
    std::string line;
    const std::string wanted = ascii_lower(key) + "=";
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The key is compared in lower case, the value returned as written. It must begin the line
        // with "=" right after it, the first match wins whatever its section, and later signs
        // belong to the value: "TempDir=/a=b" gives "/a=b".
        if (ascii_lower(line.substr(0, wanted.size())) == wanted)
            return line.substr(wanted.size());
    }
    return {};
}

ClientPlaces ClientPlaces::of_environment()
{
    ClientPlaces places;
    auto get = [](const char *name) {
        const char *value = std::getenv(name);
        // A std::string must not be built from a null pointer, which getenv() returns for an unset
        // variable.
        return std::string(value != nullptr ? value : "");
    };
#ifdef _WIN32
    places.home = get("USERPROFILE");
#else
    places.home = get("HOME");
#endif
    for (const char *name : {"LOCALAPPDATA", "APPDATA"}) {
        if (std::string value = get(name); !value.empty())
            places.app_data.push_back(std::move(value));
    }
    for (const char *name : {"ProgramFiles", "ProgramFiles(x86)"}) {
        if (std::string value = get(name); !value.empty())
            places.programs.push_back(std::move(value));
    }
    return places;
}

std::vector<ClientFolder> client_temp_folders(const ClientPlaces &places)
{
    std::vector<ClientFolder> found;
    // An empty home would make ".aMule" a relative path, looked for in the current directory.
    if (!places.home.empty()) {
        const fs::path amule = fs::path(places.home) / ".aMule";
        look_in(found, "aMule", amule, {amule / "amule.conf"});
    }
    // eMule keeps its configuration in its installation, or per user in
    // the application data; its Temp folder is beside its config either way.
    std::vector<fs::path> emule;
    for (const std::string &data : places.app_data)
        emule.push_back(fs::path(data) / "eMule");
    for (const std::string &programs : places.programs)
        emule.push_back(fs::path(programs) / "eMule");
    for (const fs::path &folder : emule) {
        if (is_folder(folder.string()))
            look_in(found, "eMule", folder, emule_configs(folder));
    }
    return found;
}

std::optional<ClientFolder> temp_folder_within(const std::string &folder)
{
    // A folder with a .part.met in it is a download folder already, so there is nothing to look
    // for beneath it.
    if (!is_folder(folder) || holds_a_part_met(folder))
        return std::nullopt;
    const fs::path here(folder);
    std::vector<ClientFolder> found;
    std::error_code error;
    // (named with a final separator or not)
    const fs::path name = here.has_filename() ? here.filename() : here.parent_path().filename();
    // The name alone is enough, so a .aMule without its amule.conf still has its Temp folder
    // tried. "/home/me/.aMule/" has an empty filename(), and its parent_path() supplies the name.
    if (fs::exists(here / "amule.conf", error) || name == ".aMule") {
        look_in(found, "aMule", here, {here / "amule.conf"});
    } else {
        const std::vector<fs::path> configs = emule_configs(here);
        if (fs::exists(configs[0], error) || fs::exists(configs[1], error))
            look_in(found, "eMule", here, configs);
        else
            add(found, {"the client", (here / "Temp").string(), "its Temp folder"});
    }
    if (found.empty())
        return std::nullopt;
    // The first finding is the configured TempDir where that is a folder, else the client's own
    // Temp.
    return found.front();
}

} // namespace dl
