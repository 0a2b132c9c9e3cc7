// Until the platform's own notifications are in: none, so that watchers look for themselves.
#include "os.h"

namespace karvel_os {

struct FolderChanges::Impl {
    std::string error = "no change notification yet";
};
FolderChanges::FolderChanges() : impl_(std::make_unique<Impl>()) {}
FolderChanges::~FolderChanges() = default;
bool FolderChanges::available() const { return false; }
const std::string &FolderChanges::error() const { return impl_->error; }
int FolderChanges::add(const std::string &, std::string *error)
{
    *error = impl_->error;
    return -1;
}
void FolderChanges::remove(int) {}
std::vector<FolderChange> FolderChanges::wait(std::chrono::milliseconds) { return {}; }
void FolderChanges::wake() {}

} // namespace karvel_os
