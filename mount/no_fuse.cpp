// The mount where the program is built without FUSE: it says why there is
// none.
#include "fuse_fs.h"

namespace karvel_mount {

bool built_with_fuse() { return false; }

std::optional<std::string> fuse_missing()
{
#ifdef _WIN32
    return std::string("the Windows program has no mount: it needs FUSE, which only Linux has");
#else
    return std::string("this karvel was built without FUSE, so it has no mount: install libfuse 3's headers "
                       "(scripts/install-deps fuse) and build it again");
#endif
}

bool serve_mount(dl::Module &, Listing &, const MountOptions &, const std::function<void()> &, std::string *error)
{
    *error = *fuse_missing();
    return false;
}

} // namespace karvel_mount
