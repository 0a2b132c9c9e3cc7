/*
 * Keeps a reader's place while a download's part.met changes. refresh compares a new stamp with
 * the stored one, turns the stream position into a part-file offset through the old gaps, reopens,
 * and seeks through the new gaps.
 */
#include "follow.h"

namespace dl {

namespace fs = std::filesystem;

// stamp() reads opened_.met_path, so opened_ must stay declared before stamp_.
FollowedDownload::FollowedDownload(Module &module, std::string path, OpenOptions options, OpenedDownload opened)
    : module_(module), path_(std::move(path)), options_(std::move(options)), opened_(std::move(opened)),
      stamp_(stamp()), last_look_(std::chrono::steady_clock::now())
{
}

std::optional<FollowedDownload::Stamp> FollowedDownload::stamp() const
{
    std::error_code error;
    Stamp now;
    now.size = fs::file_size(opened_.met_path, error);
    if (error)
        return std::nullopt;
    now.time = fs::last_write_time(opened_.met_path, error);
    if (error)
        return std::nullopt;
    return now;
}

GapMode FollowedDownload::mode() const
{
    if (options_.mode)
        return *options_.mode;
    return gap_mode_of_module_value(module_.host.option_int("gap-mode", &options_.values)).value_or(GapMode::remove);
}

bool FollowedDownload::refresh(std::chrono::milliseconds interval)
{
    const auto now = std::chrono::steady_clock::now();
    if (opened_.met_path.empty() || now - last_look_ < interval)
        return false;
    // Set before the comparison, so a look that finds nothing or fails to open also waits out the
    // interval.
    last_look_ = now;
    const std::optional<Stamp> current = stamp();
    if (!current || current == stamp_)
        return false;

    // The place in the download, in the part file's offsets.
    const GapMode mode = this->mode();
    const int64_t physical = opened_.report.gaps.physical_of(opened_.stream->position(), mode);

    // A part.met being written may not read yet: it is looked at again later.
    OpenedDownload again = open_download(module_, path_, options_);
    if (!again)
        return false;
    again.stream->seek(again.report.gaps.logical_of(physical, mode));
    opened_ = std::move(again);
    // Stored only after a successful open, so a failed one is retried. Taken before that open, so
    // a later rewrite still differs.
    stamp_ = current;
    return true;
}

} // namespace dl
