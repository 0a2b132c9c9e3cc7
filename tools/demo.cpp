// karvel demo: makes a sample download in progress as aMule leaves one in
// its Temp folder (a real MP4 video, which a browser plays, when ffmpeg is
// there), shows it, streams it in every gap mode through the module, and
// keeps it for the user to try. The sample never changes: its files' times
// are set back, so that it is told as what it is, a download at rest, and
// its streams do not wait at its gaps for bytes that never come. It writes only into a directory it made, or
// into an empty one it was given, and removes what it made when it fails or
// is interrupted; it never touches anything else.
#include "commands.h"
#include "met_writer.h"
#include "os.h"
#include "common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <chrono>
#include <memory>

namespace karvel_cli {

namespace {

namespace fs = std::filesystem;

const CommandSpec demo_spec = {
    .name = "demo",
    .words = "[--plugin FILE] [-v] [DIR]",
    .description = "Makes a sample download in progress in DIR (which must be new or empty), or\n"
                   "in a new directory under the temporary directory, as aMule leaves one: a few\n"
                   "seconds of MP4 video made with ffmpeg when it is installed, else a synthetic\n"
                   "file, with gaps cut out of its part file and its part.met beside it, at rest\n"
                   "(nothing more comes). Shows it with info, then\n"
                   "streams it in each gap mode, into ffprobe when it is installed, and keeps\n"
                   "it for you to try; the last lines say how, and how to remove it.\n",
    .flags = {},
    .common = Common::demo,
    .operand = "DIR",
    .min_operands = 0,
    .max_operands = 1,
};

using karvel_os::have_program;

std::string quoted(const fs::path &path) { return karvel_os::shell_quote(path.string()); }

// Where the sample goes. What it makes there is removed again unless kept:
// when the demo fails, or a signal ends it.
class SampleDirectory {
  public:
    // A new private directory, or the given one when it is new or empty.
    bool make(const std::vector<std::string> &given, std::string *error)
    {
        if (given.empty()) {
            private_ = std::make_unique<karvel_os::PrivateDirectory>("karvel-demo-");
            path_ = private_->path();
            *error = private_->error();
            return !path_.empty();
        }
        path_ = given[0];
        std::error_code code;
        if (fs::exists(path_, code)) {
            if (!fs::is_directory(path_, code)) {
                *error = path_.string() + " is not a directory";
                return false;
            }
            if (!fs::is_empty(path_, code)) {
                *error = path_.string() + " is not empty: the demo makes its sample in a new or empty directory";
                return false;
            }
            return true;
        }
        if (!fs::create_directories(path_, code)) {
            *error = "cannot make " + path_.string() + " (" + code.message() + ")";
            return false;
        }
        made_ = true;
        karvel_os::remove_at_exit(path_.string());
        return true;
    }

    const fs::path &path() const { return path_; }

    // A file the demo makes in it.
    fs::path file(const std::string &name)
    {
        if (private_)
            return private_->file(name);
        const fs::path full = path_ / name;
        karvel_os::remove_at_exit(full.string());
        files_.push_back(full);
        return full;
    }

    void remove(const fs::path &file)
    {
        std::error_code ignored;
        fs::remove(file, ignored);
        karvel_os::keep_at_exit(file.string());
    }

    void keep()
    {
        kept_ = true;
        if (private_) {
            private_->keep();
            path_ = private_->path(); // renamed
        }
        for (const fs::path &file : files_)
            karvel_os::keep_at_exit(file.string());
        karvel_os::keep_at_exit(path_.string());
    }

    ~SampleDirectory()
    {
        if (kept_ || private_)
            return; // a private directory removes itself
        for (const fs::path &file : files_)
            remove(file);
        if (made_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
            karvel_os::keep_at_exit(path_.string());
        }
    }

  private:
    std::unique_ptr<karvel_os::PrivateDirectory> private_;
    fs::path path_;
    bool made_ = false;
    bool kept_ = false;
    std::vector<fs::path> files_;
};

// The sample's own name, as aMule's part.met gives it.
const char *const video_name = "Test pattern.mp4";
const char *const data_name = "Test pattern.bin";

// A few seconds of a test pattern in H.264 in MP4 with its index first, so
// that a browser and any player start it while its end is still missing;
// else bytes of a recognisable pattern.
partmet::Bytes make_sample(SampleDirectory &dir, bool *is_video)
{
    *is_video = false;
    if (have_program("ffmpeg")) {
        const fs::path video = dir.file("sample.mp4");
        const bool made = karvel_os::run_program({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                                  "testsrc=duration=6:size=320x240:rate=25", "-c:v", "libx264",
                                                  "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "25",
                                                  "-movflags", "+faststart", "-f", "mp4", video.string()}).ok() &&
                          fs::exists(video) && fs::file_size(video) > 0;
        partmet::Bytes bytes;
        if (made) {
            std::ifstream in(video, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        dir.remove(video);
        if (made) {
            *is_video = true;
            return bytes;
        }
        complain("ffmpeg could not make a video; using a synthetic file");
    }
    partmet::Bytes bytes(1 << 20);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>((i * 131 + (i >> 8)) & 0xFF);
    return bytes;
}

// "mpeg2video,320,240,117," as "mpeg2video 320x240, 117 video packets".
std::string probe_summary(const fs::path &report)
{
    std::ifstream in(report);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t comma; (comma = line.find(',', start)) != std::string::npos; start = comma + 1)
        fields.push_back(line.substr(start, comma - start));
    fields.push_back(line.substr(start));
    if (fields.size() < 4)
        return line.empty() ? std::string("no video stream found") : line;
    return fields[0] + " " + fields[1] + "x" + fields[2] + ", " + fields[3] + " video packets";
}

bool write_bytes(const fs::path &path, const partmet::Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    return !out.fail();
}

// How to run this program again: through the checkout's launcher when it
// is built there (bin/karvel, which rebuilds it when the sources change;
// relative when run from the checkout), else by name when that finds it,
// else by path.
std::string program_name()
{
    std::error_code error;
    const fs::path here = karvel_os::program_directory();
    const fs::path checkout = here.parent_path().parent_path();
    const fs::path launcher = checkout / "bin" / "karvel";
    if (here.parent_path().filename() == "build" && fs::exists(launcher, error) &&
        fs::exists(checkout / "CMakePresets.json", error)) {
        if (fs::equivalent(checkout, fs::current_path(error), error))
            return "bin/karvel";
        return quoted(launcher);
    }
    if (have_program("karvel"))
        return "karvel";
    return quoted(here / "karvel");
}

// What each of the module's modes does, by its number.
const char *const mode_meanings[] = {
    "the missing ranges are left out: the stream is the received bytes, in order",
    ("the missing ranges are passed over: offsets stay the part file's, so the\n"
     "  stream's size counts them although their bytes never come"),
    "the missing ranges come as zero bytes: offsets and size are the part file's",
};

} // namespace

int command_demo(const Arguments &args)
{
    ParsedArgs parsed;
    dl::Module module;
    if (const std::optional<int> done = start_command(demo_spec, args, &parsed, &module))
        return *done;
    const CommonOptions &common = parsed.common;

    SampleDirectory dir;
    if (std::string error; !dir.make(parsed.operands, &error)) {
        complain(error);
        return exit_usage;
    }

    bool is_video = false;
    partmet::Bytes whole = make_sample(dir, &is_video);
    const uint32_t size = static_cast<uint32_t>(whole.size());

    // Still downloading: three ranges missing inside, and the last tenth not
    // received at all. The missing ranges hold zeros, as in a part file.
    struct Range {
        uint32_t start, end;
    };
    const Range gaps[] = {{size / 5, size / 5 + size / 25},
                          {size / 2, size / 2 + size / 40},
                          {size * 7 / 10, size * 7 / 10 + size / 30},
                          {size - size / 10, size}};
    partmet::Bytes part(whole.begin(), whole.begin() + (size - size / 10));
    partmet::ClientDownload download{is_video ? video_name : data_name, size, {}, 0};
    for (const Range &gap : gaps) {
        for (uint32_t o = gap.start; o < gap.end && o < part.size(); ++o)
            part[o] = 0;
        download.gaps.emplace_back(gap.start, gap.end);
    }
    // What the stream must deliver without the gaps: the received bytes.
    partmet::Bytes present;
    for (uint32_t o = 0, g = 0; o < part.size(); ++o) {
        while (g < std::size(gaps) && o >= gaps[g].end)
            ++g;
        if (g == std::size(gaps) || o < gaps[g].start)
            present.push_back(part[o]);
    }
    const fs::path part_path = dir.file("001.part");
    const fs::path met_path = dir.file("001.part.met");
    if (!write_bytes(part_path, part) || !write_bytes(met_path, partmet::amule_part_met(download))) {
        complain("cannot write the sample in " + dir.path().string() + " (" + std::strerror(errno) + ")");
        return exit_read_failed;
    }
    // As a download left for a while: nothing is coming, and it says so.
    std::error_code time_error;
    const auto then = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    for (const fs::path &file : {part_path, met_path})
        fs::last_write_time(file, then, time_error);

    std::cout << "Sample download in " << printable(dir.path().string()) << ", as aMule leaves one in its Temp folder:\n"
              << "  " << part_path.filename().string() << "      " << part.size() << " of " << size << " bytes of "
              << download.name << " (" << (is_video ? "MP4 video" : "synthetic data")
              << "), four ranges missing, at rest: nothing more comes\n"
              << "  " << met_path.filename().string() << "  its part.met\n\n";

    if (int status = show_info(module, part_path.string(), common.verbose); status != exit_ok)
        return status;

    const bool probe = is_video && have_program("ffprobe");
    MessageLog log(common.verbose);
    for (const dl::GapModeRow &row : dl::gap_modes) {
        if (row.program_fill)
            continue;
        const int mode = row.module_value;
        std::cout << "\nStreaming in gap mode " << row.name << " (" << mode << "): " << mode_meanings[mode] << "\n"
                  << std::flush;
        dl::OpenOptions options = open_options(common, log);
        options.mode = row.mode;
        const dl::OpenedDownload opened = open_and_report(module, part_path.string(), options, log);
        if (!opened)
            return exit_open_failed;
        zeb::Stream *stream = opened.stream.get();
        // The stream's reader, when there is one: ffprobe.
        const fs::path report = probe ? dir.file("ffprobe.txt") : fs::path();
        std::unique_ptr<karvel_os::PipeToCommand> reader;
        if (probe) {
            reader = std::make_unique<karvel_os::PipeToCommand>(
                "ffprobe -v fatal -select_streams v:0 -count_packets -show_entries "
                "stream=codec_name,width,height,nb_read_packets -of csv=p=0 -i pipe:0 >" +
                quoted(report));
            if (reader->get() == nullptr) {
                complain("cannot start ffprobe");
                return exit_read_failed;
            }
        }
        karvel_os::PageBuffer buffer(64 * 1024);
        partmet::Bytes streamed;
        bool reader_gone = false;
        for (;;) {
            const int32_t got = stream->read(buffer.data(), static_cast<int32_t>(buffer.size()));
            if (got < 0) {
                complain("read failed");
                return exit_read_failed;
            }
            if (got == 0)
                break;
            streamed.insert(streamed.end(), buffer.data(), buffer.data() + got);
            if (reader && !reader_gone && !write_all(reader->get(), buffer.data(), static_cast<size_t>(got)))
                reader_gone = true; // ffprobe may stop reading once it knows enough
        }
        const int reader_status = reader ? reader->close() : 0;
        const bool zeros = row.mode == dl::GapMode::zero;
        const partmet::Bytes &expected = zeros ? part : present;
        const bool same = streamed == expected;
        // Skip mode's size counts the gaps it passes over: said as such.
        const bool whole_size = static_cast<int64_t>(streamed.size()) == stream->size();
        std::cout << "  streamed " << streamed.size() << " bytes, "
                  << (same ? (zeros ? "the part file with its gaps as zeros" : "the received bytes in order")
                           : "NOT the expected bytes")
                  << (whole_size ? ": all of the stream's size"
                                 : "; the stream's size, " + std::to_string(stream->size()) +
                                       " bytes, counts the missing ones too")
                  << "\n";
        if (probe) {
            std::cout << "  ffprobe read it: " << (reader_status == 0 ? probe_summary(report) : "failed") << "\n";
            dir.remove(report);
        }
        if (!same || (probe && reader_status != 0))
            return exit_read_failed;
    }

    dir.keep();
    const std::string karvel = printable(program_name());
    const std::string folder = printable(quoted(dir.path()));
    const std::string sample = printable(quoted(dir.path() / part_path.filename())); // where keep() put it
    const std::string mountpoint = printable(quoted(dir.path() / "mnt"));
    std::cout << "\nThe sample is kept in " << folder << ". Try:\n"
              << "  " << karvel << " serve " << folder << "      then open the URL it prints: a page that plays it\n"
              << "  " << karvel << " play " << sample << "      in mpv, ffplay or vlc, with seeking\n"
              << "  mkdir " << mountpoint << " && " << karvel << " mount " << folder << " " << mountpoint
              << "      as a file, for any program (Linux, FUSE)\n"
              << "  " << karvel << " info " << folder << "\n"
              << "  " << karvel << " cat " << sample << " | ffprobe -\n"
              << "Remove it with:  " << printable(karvel_os::remove_directory_command(dir.path().string())) << "\n";
    return exit_ok;
}

} // namespace karvel_cli
