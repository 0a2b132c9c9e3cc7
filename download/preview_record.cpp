// The records of aMule's preview setting: the folder of one aMule's, the
// guard waited for in short tries, the sweep of sessions that ended unsaid,
// the record read and written.
#include "preview_record.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace dl {

namespace fs = std::filesystem;

namespace {

const char *const record_name = "record";
const char *const guard_name = "guard";
// Marks the files that stand for live sessions; the sweep in change() looks at no others.
const char *const session_prefix = "session-";

// An address as a file name: "127.0.0.1:4712" as "127.0.0.1-4712".
std::string folder_name(const std::string &address)
{
    std::string name = "preview-";
    for (const char c : address) {
        // Separators become dashes too, so an address cannot lead out of the base folder.
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.';
        name += plain ? c : '-';
    }
    return name;
}

} // namespace

// Only works out the path. When no base folder is found, folder_ stays empty and error_ keeps the
// reason, which change() hands on.
PreviewRecords::PreviewRecords(const std::string &folder, const std::string &address) : given_(folder)
{
    const std::string base = folder.empty() ? karvel_os::state_folder(false, &error_) : folder;
    if (!base.empty())
        folder_ = (fs::path(base) / folder_name(address)).string();
}

PreviewRecords::~PreviewRecords() = default;

// Looks without taking the guard, so another session may change the answer at once; act on the
// state that change() reads instead.
bool PreviewRecords::recorded() const
{
    std::error_code error;
    return usable() && fs::exists(fs::path(folder_) / record_name, error);
}

// Gives back a Change that holds the guard, or one with error_ set. The guard comes first so that
// the sweep, the record read here and a later write() or join() are not mixed with another
// session's. stop must be callable: it is asked after a busy try while time is left.
PreviewRecords::Change PreviewRecords::change(std::chrono::milliseconds wait, const std::function<bool()> &stop)
{
    Change change;
    change.records_ = this;
    if (!usable()) {
        change.error_ = error_;
        return change;
    }
    // Made once a change is asked for: a session that only looks leaves nothing.
    std::string made_error;
    if (given_.empty() && karvel_os::state_folder(true, &made_error).empty()) {
        change.error_ = made_error;
        return change;
    }
    std::error_code made;
    fs::create_directories(folder_, made);
    if (made) {
        change.error_ = "cannot make " + folder_ + ": " + made.message();
        return change;
    }
    const std::string guard = (fs::path(folder_) / guard_name).string();
    using std::chrono::milliseconds;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Taken before the try, so a wait of zero still gets one. A wait of 250 ms is tried for at
        // most 100, 100 and 50 ms, then once without waiting; the short tries let stop be heard in
        // between.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        auto held =
            std::make_unique<karvel_os::HeldFile>(guard, true, std::clamp(left, milliseconds(0), milliseconds(100)));
        if (held->outcome() == karvel_os::HeldFile::held) {
            change.guard_ = std::move(held);
            break;
        }
        // Only a busy guard is worth another try; any other outcome ends the change at once.
        if (held->outcome() != karvel_os::HeldFile::busy) {
            change.error_ = "cannot hold " + guard + ": " + held->error();
            return change;
        }
        if (left.count() <= 0 || stop()) {
            change.error_ = "another karvel session held its records too long";
            return change;
        }
    }
    // Sessions that ended without leaving: their files, held by none.
    std::error_code error;
    for (fs::directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        // Our own file is passed over, so others_ counts other sessions only.
        if (!name.starts_with(session_prefix) || it->path().string() == mine_path_)
            continue;
        // Getting hold of the file shows that no live session has it, so it can go. One that
        // vanished since the listing counts as nobody.
        karvel_os::HeldFile session(it->path().string(), false);
        if (session.outcome() == karvel_os::HeldFile::held)
            session.remove();
        else if (session.outcome() != karvel_os::HeldFile::missing)
            ++change.others_; // held, or not to be told: live
    }
    // Only a missing record leaves state_ as it was; one that is empty or cut short becomes maybe.
    const karvel_os::FileBytes record = karvel_os::read_regular_file((fs::path(folder_) / record_name).string(), 4096);
    if (record.outcome != karvel_os::FileBytes::missing) {
        // Anything but "on" may be on: undone all the same.
        const std::string text(record.bytes.begin(), record.bytes.end());
        change.state_ = text.starts_with("on\n") ? on : maybe;
        // In "on\nby 123\n" the match is at 2, the value starts at 6 and the next newline is at 9,
        // which gives "123". Without a last newline the rest of the text is taken.
        if (const size_t by = text.find("\nby "); by != std::string::npos)
            change.by_ = text.substr(by + 4, text.find('\n', by + 4) - (by + 4));
    }
    return change;
}

// Meant for a Change that got its guard. state_ and by_ follow only once the file has changed, so
// after a failure they still tell what was read or written before.
bool PreviewRecords::Change::write(State state, std::string *error)
{
    const std::string path = (fs::path(records_->folder_) / record_name).string();
    if (state == none) {
        std::error_code removed;
        // Removing a record that is not there sets no error, so writing none twice succeeds.
        fs::remove(path, removed);
        if (removed) {
            *error = "cannot remove " + path + ": " + removed.message();
            return false;
        }
        state_ = none;
        by_.clear();
        return true;
    }
    karvel_os::ReplacingOutput out(path);
    // The first line must stay exactly "on" for change() to read it back as on.
    const std::string text = std::string(state == on ? "on" : "maybe") + "\nby " + karvel_os::process_mark() + "\n";
    if (out.get() == nullptr || std::fwrite(text.data(), 1, text.size(), out.get()) != text.size() || !out.commit()) {
        *error = "cannot write " + path + ": " + out.error();
        return false;
    }
    state_ = state;
    by_ = karvel_os::process_mark();
    return true;
}

// Puts down this session's own file, held by records_ and not by the Change, so it stays held
// after the guard is let go. Joining twice does nothing more.
bool PreviewRecords::Change::join(std::string *error)
{
    if (records_->mine_)
        return true;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path =
            (fs::path(records_->folder_) / (session_prefix + karvel_os::random_token(8))).string();
        std::error_code exists;
        // A name that is taken, or that cannot be looked up, costs one attempt; failing to hold a
        // free one ends the join.
        if (fs::exists(path, exists) || exists)
            continue;
        auto mine = std::make_unique<karvel_os::HeldFile>(path, true);
        if (mine->outcome() != karvel_os::HeldFile::held) {
            *error = "cannot hold " + path + ": " + mine->error();
            return false;
        }
        records_->mine_ = std::move(mine);
        records_->mine_path_ = path;
        return true;
    }
    *error = "no free name in " + records_->folder_;
    return false;
}

// Does nothing for a session that has not joined. Clearing the path along with the hold lets a
// later join() start afresh under a new name.
void PreviewRecords::Change::leave()
{
    if (!records_->mine_)
        return;
    records_->mine_->remove();
    records_->mine_.reset();
    records_->mine_path_.clear();
}

} // namespace dl
