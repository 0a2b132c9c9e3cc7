// The client's channel where the program is built without it (no MD5
// library for the platform's build here): none is started, and one named
// by hand is said to be missing.
#include "client_channel.h"

namespace dl {

bool channel_built() { return false; }

std::unique_ptr<ClientChannel> ClientChannel::start(ChannelOptions options, bool named)
{
    if (named && options.say)
        options.say("client: this program is built without aMule's External Connections; going on without them");
    return nullptr;
}

Result<ClientLook> look_at_client(const ClientPlace &, const std::string &, std::chrono::milliseconds)
{
    return Failure{"client: this program is built without aMule's External Connections"};
}

} // namespace dl
