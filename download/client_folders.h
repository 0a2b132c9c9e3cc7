// Where the ED2K clients keep their downloads on this machine: aMule's Temp
// folder (~/.aMule/Temp, and the TempDir its amule.conf names), eMule's
// (the TempDir of its preferences.ini, where eMule is installed or in the
// user's application data; else the Temp folder beside its config). Also
// the settings of a client's INI file, which the watcher reads for the
// Incoming folder, and the Temp folder of a client's own folder (~/.aMule)
// given where a download folder was meant. It only looks: it reads the
// clients' configuration, never writes it, and lists no download.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dl {

// The value of a key in a client's INI file (amule.conf, preferences.ini:
// UTF-8 or UTF-16 with its byte-order mark), the key's case ignored; empty
// when it has none or the file cannot be read.
std::string client_setting(const std::string &file, const std::string &key);

// Where to look: the user's home and, on Windows, the folders of
// application data and of installed programs. Empty ones are left out.
struct ClientPlaces {
    std::string home;                     // $HOME, or %USERPROFILE%
    std::vector<std::string> app_data;    // %LOCALAPPDATA%, %APPDATA%
    std::vector<std::string> programs;    // %ProgramFiles%, %ProgramFiles(x86)%
    // As this process's environment says.
    static ClientPlaces of_environment();
};

struct ClientFolder {
    std::string client; // "aMule", "eMule"
    std::string folder; // its Temp folder, as found (absolute where the configuration says so)
    std::string found;  // how: "~/.aMule/Temp", "TempDir of /home/me/.aMule/amule.conf"
};

// The Temp folders of the clients found at places that are folders now,
// each once (the same folder found twice keeps its first finding), aMule's
// before eMule's.
std::vector<ClientFolder> client_temp_folders(const ClientPlaces &places);

// When folder is a client's own folder rather than its download folder
// (it holds amule.conf, or eMule's config/preferences.ini, or a Temp folder,
// and no *.part.met of its own): the client's Temp folder, where its
// downloads are.
std::optional<ClientFolder> temp_folder_within(const std::string &folder);

} // namespace dl
