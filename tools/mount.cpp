// karvel mount: every download of the named downloads and client folders as
// a read-only file in a FUSE file system, for the programs that take only a
// file: its own name, its full size, and as its bytes the live stream in a
// mode that keeps offsets. It runs in the foreground until unmounted (a
// signal, or fusermount3 -u). The file system itself is the mount library's.
#include "commands.h"
#include "common.h"
#include "fuse_fs.h"
#include "listing.h"

#include <cctype>
#include <filesystem>
#include <iostream>

namespace karvel_cli {

namespace {

namespace fs = std::filesystem;


// Builds the help text at run time because its last paragraph depends on the build: a program
// without FUSE says so at the end of its own help.
std::string description()
{
    std::string text =
        "Mounts every download of each PATH (a download, or a client's download folder)\n"
        "at MOUNTPOINT, an empty directory, as a read-only file that any program can\n"
        "open and seek: named by the download's own name (its id before it where two\n"
        "names are the same), of the download's full size, with the time of its\n"
        "part.met. Its bytes are the live stream in auto mode (--gap-mode zero: plain\n"
        "zeros): a read of missing data waits up to --wait seconds while the download\n"
        "is active, then gets the fill. Downloads that appear in a folder appear in\n"
        "the mount; a finished or removed one leaves the listing, a program that has\n"
        "a finished one open reads on to its end, and the reads of one removed\n"
        "unfinished fail. Only you can read the mount; -v also tells each read that\n"
        "waits.\n"
        "\n"
        "It runs until Ctrl-C, SIGTERM or fusermount3 -u MOUNTPOINT, and unmounts.\n"
        "Exit status: 0 when unmounted, 1 when FUSE is missing or it cannot mount, 2\n"
        "for wrong options or a MOUNTPOINT that is no empty directory.\n";
    if (!karvel_mount::built_with_fuse()) {
        // Dereferenced without a test, so fuse_missing() must hold a reason whenever
        // built_with_fuse() is false. The reason is written to stand inside a line too, hence the
        // capital put on it here. The cast to unsigned char is needed because toupper is undefined
        // for negative values.
        std::string why = *karvel_mount::fuse_missing();
        why[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(why[0])));
        text += "\n" + why + ".\n";
    }
    return text;
}

const CommandSpec &mount_spec()
{
    // Static, and set before spec, because spec takes a pointer into this string: the text must
    // stay in place for as long as the spec is used.
    static const std::string words = description();
    static const CommandSpec spec = {
        .name = "mount",
        .words = "[OPTIONS] PATH... MOUNTPOINT",
        .description = words.c_str(),
        .flags =
            {
                wait_flag,
                client_flag,
                preview_first_flag,
            },
        .common = Common::download,
        .operand = "PATH",
        .min_operands = 1,
        .max_operands = SIZE_MAX,
        .check = [](const ParsedArgs &parsed) -> std::string {
            // min_operands lets a single operand through, so a PATH without a MOUNTPOINT is caught
            // here, with words that say which of the two is missing.
            if (parsed.operands.size() < 2)
                return "no MOUNTPOINT given: the last operand is where to mount";
            // Only a mode that was given is tested; without one command_mount takes auto_fill. A
            // mode that leaves gaps out would put the byte at offset 25 behind a gap of 10 bytes
            // at offset 15, and a program that seeks in the file would read the wrong place.
            if (parsed.common.gap_mode && !dl::row_of(*parsed.common.gap_mode).keeps_offsets)
                return "--gap-mode " + std::string(dl::name_of(*parsed.common.gap_mode)) +
                       " moves bytes from their offsets, and a file's bytes must stay where they are: zero or auto";
            return client_flag_error(parsed);
        },
        .gap_mode_default = "auto",
    };
    return spec;
}

// Why MOUNTPOINT cannot take the mount; empty when it can.
std::string unfit_mountpoint(const std::string &mountpoint)
{
    std::error_code error;
    if (!fs::exists(mountpoint, error))
        return "it does not exist";
    if (!fs::is_directory(mountpoint, error))
        return "it is not a directory";
    // On failure the iterator equals the end iterator, just as for an empty directory, so error
    // has to be tested before the comparison below. Otherwise a directory that cannot be read
    // would pass as empty.
    fs::directory_iterator entries(mountpoint, error);
    if (error)
        return "it cannot be read (" + error.message() + ")";
    if (entries != fs::directory_iterator())
        return "it is not empty";
    return "";
}

// Why PATH is neither a folder nor a download that can be mounted; empty when it is one.
std::string unfit_path(const std::string &path)
{
    std::error_code error;
    // A folder is accepted without a look inside, even an empty one, since downloads may appear in
    // it while it is mounted.
    if (fs::is_directory(path, error))
        return "";
    return dl::read_part_met(path).reason();
}

} // namespace

// Checks in order of cost: options, FUSE, the mount point, each PATH, and only then loads the
// module and starts the client session. Wrong options or a bad mount point end in a usage error,
// while a missing FUSE, an unfit PATH or a failed mount give exit_open_failed.
int command_mount(const Arguments &args)
{
    const CommandSpec &spec = mount_spec();
    ParsedArgs parsed;
    // A value here means that the command is already over and is its exit status; no value means
    // go on.
    if (const std::optional<int> done = parse_args(spec, args, &parsed))
        return *done;
    if (const std::optional<std::string> missing = karvel_mount::fuse_missing()) {
        complain(karvel_mount::built_with_fuse() ? "cannot mount: " + *missing : *missing);
        return exit_open_failed;
    }
    std::vector<std::string> paths = parsed.operands;
    // The last operand is the mount point and is taken off the list, so that what remains in paths
    // is only what to mount. The check in mount_spec has made sure that at least one PATH is left.
    std::string mountpoint = fs::absolute(paths.back()).lexically_normal().string();
    paths.pop_back();
    if (const std::string why = unfit_mountpoint(mountpoint); !why.empty())
        return usage_error(spec, "cannot mount at " + mountpoint + ": " + why);
    // A link to the directory: mounted on the directory itself, as FUSE
    // mounts it, and named so in what is printed (and in fusermount3 -u).
    std::error_code link_error;
    if (fs::is_symlink(mountpoint, link_error)) {
        const fs::path target = fs::canonical(mountpoint, link_error);
        if (link_error)
            return usage_error(spec, "cannot mount at " + mountpoint + ": " + link_error.message());
        mountpoint = target.string();
    }
    // One unfit PATH ends the command before anything is mounted, rather than leaving it out of
    // the mount.
    for (const std::string &path : paths) {
        if (const std::string why = unfit_path(path); !why.empty()) {
            complain(why);
            return exit_open_failed;
        }
    }
    dl::Module module;
    int status = exit_ok;
    if (!load_module(spec, parsed.common, &module, &status))
        return status;

    // Held in a variable though it is not named again: it has to live until the command returns,
    // past the end of serve_mount.
    const ClientSession client = start_client(parsed, paths);
    MessageLog log(parsed.common.verbose);
    karvel_mount::MountOptions options;
    options.mountpoint = mountpoint;
    options.open = open_options(parsed.common, log);
    // Always set, to the given mode or to auto_fill, which the dereference of options.open.mode in
    // mounted relies on.
    options.open.mode = parsed.common.gap_mode.value_or(dl::GapMode::auto_fill);
    options.live.wait = std::chrono::seconds(parsed.count("--wait").value_or(default_wait_seconds));
    options.complain = complain;
    options.verbose = parsed.common.verbose;
    if (options.verbose)
        options.live.on_note = [](const std::string &note) { complain(printable(note)); };
    karvel_mount::Listing listing(paths, complain);
    // Handed to serve_mount to report the mount. It captures by reference, which holds because
    // serve_mount is called within the lifetime of these locals. The files are listed at the
    // moment of the call, so the count and the names printed come from the same list.
    const auto mounted = [&] {
        const std::vector<karvel_mount::MountedFile> files = listing.list_now();
        std::cout << "mounted at " << printable(mountpoint) << ": " << files.size()
                  << (files.size() == 1 ? " download" : " downloads") << ", gap mode "
                  << dl::name_of(*options.open.mode) << "; Ctrl-C or fusermount3 -u " << printable(mountpoint)
                  << " unmounts\n";
        for (const karvel_mount::MountedFile &file : files)
            std::cout << "  " << printable(file.name) << " (" << file.size << " bytes)\n";
        // The command stays in the foreground from here on. Without the flush these lines would
        // sit in the buffer until the end when the output is a pipe or a file.
        std::cout << std::flush;
    };
    std::string error;
    // Returns only when the mount is over or could not be made, so the line below it is printed
    // after the unmounting.
    if (!karvel_mount::serve_mount(module, listing, options, mounted, &error)) {
        complain(error);
        return exit_open_failed;
    }
    std::cout << "unmounted " << printable(mountpoint) << std::endl;
    return exit_ok;
}

} // namespace karvel_cli
