// The module as a front-end holds it: the plugin library loaded, the module
// registered with our host, the access name streams are opened under.
#pragma once

#include "host.h"
#include "stream.h"

#include <string>

namespace dl {

struct Module {
    // Declared first, so that the library is unloaded after the host that
    // points into it is gone.
    zeb::Plugin plugin;
    zeb::Host host;
    std::string access_name = "file";
    std::string plugin_path; // the file it was loaded from
};

} // namespace dl
