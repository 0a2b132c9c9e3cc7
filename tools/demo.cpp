// karvel demo: makes a sample download in progress (a real video when ffmpeg
// is there), shows it, and streams it in every gap mode through the module.
#include "commands.h"
#include "met_writer.h"
#include "os.h"
#include "session.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>

namespace karvel_cli {

namespace {

namespace fs = std::filesystem;

const CommandSpec demo_spec = {
    .name = "demo",
    .words = "[--plugin FILE] [-v] [DIR]",
    .description = "Makes a sample download in progress in DIR (kept) or in a temporary\n"
                   "directory (removed afterwards): a few seconds of video made with ffmpeg\n"
                   "when it is installed, else a synthetic file, with gaps cut out of its part\n"
                   "file and its part.met beside it. Shows it with info, then streams it in\n"
                   "each gap mode, into ffprobe when it is installed.\n",
    .flags = {},
    .common = Common::demo,
    .operand = "DIR",
    .min_operands = 0,
    .max_operands = 1,
};

using karvel_os::have_program;

std::string quoted(const fs::path &path) { return karvel_os::shell_quote(path.string()); }

// A few seconds of a test pattern in MPEG-TS, which a demuxer reads on
// through cut-out ranges; else bytes of a recognisable pattern.
partmet::Bytes make_sample(const fs::path &dir, bool *is_video)
{
    const fs::path video = dir / "sample.ts";
    *is_video = false;
    if (have_program("ffmpeg")) {
        const std::string command = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=duration=6:size=320x240:rate=25 "
                                    "-c:v mpeg2video -q:v 4 -f mpegts " +
                                    quoted(video);
        if (std::system(command.c_str()) == 0 && fs::exists(video) && fs::file_size(video) > 0) {
            std::ifstream in(video, std::ios::binary);
            *is_video = true;
            return partmet::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

void write_bytes(const fs::path &path, const partmet::Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int command_demo(const Arguments &args)
{
    ParsedArgs parsed;
    if (const std::optional<int> done = parse_args(demo_spec, args, &parsed))
        return *done;
    const CommonOptions &common = parsed.common;
    const std::vector<std::string> &dirs = parsed.operands;

    fs::path dir;
    bool temporary = dirs.empty();
    std::error_code error;
    if (temporary) {
        std::random_device seed;
        dir = fs::temp_directory_path() / ("karvel-demo-" + std::to_string(seed() % 1000000));
    } else {
        dir = dirs[0];
    }
    fs::create_directories(dir, error);
    if (error) {
        complain("cannot make " + dir.string() + " (" + error.message() + ")");
        return exit_usage;
    }
    struct Cleanup {
        fs::path dir;
        bool active;
        ~Cleanup()
        {
            std::error_code ignored;
            if (active)
                fs::remove_all(dir, ignored);
        }
    } cleanup{dir, temporary};

    bool is_video = false;
    partmet::Bytes whole = make_sample(dir, &is_video);
    fs::remove(dir / "sample.ts", error);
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
    partmet::MetWriter met(1);
    met.part_name("001.part");
    int number = 0;
    for (const Range &gap : gaps) {
        for (uint32_t o = gap.start; o < gap.end && o < part.size(); ++o)
            part[o] = 0;
        met.gap(number++, gap.start, gap.end);
    }
    // What the stream must deliver without the gaps: the received bytes.
    partmet::Bytes present;
    for (uint32_t o = 0, g = 0; o < part.size(); ++o) {
        while (g < std::size(gaps) && o >= gaps[g].end)
            ++g;
        if (g == std::size(gaps) || o < gaps[g].start)
            present.push_back(part[o]);
    }
    const fs::path part_path = dir / "001.part";
    const fs::path met_path = dir / "001.part.met";
    write_bytes(part_path, part);
    write_bytes(met_path, met.bytes());

    std::cout << "Sample download in " << dir.string() << ":\n"
              << "  " << part_path.filename().string() << "      " << part.size() << " of " << size << " bytes ("
              << (is_video ? "MPEG-TS video" : "synthetic data") << ")\n"
              << "  " << met_path.filename().string() << "  its part.met\n\n";

    std::vector<std::string> info_args{part_path.string()};
    if (!common.plugin.empty())
        info_args.push_back("--plugin=" + common.plugin);
    if (int status = command_info(info_args); status != exit_ok)
        return status;

    const bool probe = is_video && have_program("ffprobe");
    static const char *mode_names[] = {"remove", "skip", "zero"};
    Session session;
    if (int status = 0; !session.start(common, &status))
        return status;
    session.host.set_log_sink(stderr_log(common.verbose));
    for (int mode = 0; mode < 3; ++mode) {
        std::cout << "\nStreaming in gap mode " << mode_names[mode] << " (" << mode << "):\n" << std::flush;
        zeb::Stream stream(session.host, "file", part_path.string(), {{"gap-mode", std::to_string(mode)}});
        if (int32_t open_status = stream.open(); open_status != 0) {
            complain("cannot open the sample (status " + std::to_string(open_status) + ")");
            return exit_open_failed;
        }
        const fs::path copy = dir / ("stream-" + std::string(mode_names[mode]) + (is_video ? ".ts" : ".bin"));
        const fs::path report = dir / "ffprobe.txt";
        // The stream's reader: ffprobe, or a copy of it in a file.
        std::unique_ptr<karvel_os::PipeToCommand> probe_pipe;
        std::unique_ptr<std::FILE, int (*)(std::FILE *)> copy_file(nullptr, std::fclose);
        if (probe) {
            probe_pipe = std::make_unique<karvel_os::PipeToCommand>(
                "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                "stream=codec_name,width,height,nb_read_packets -of csv=p=0 -i pipe:0 >" +
                quoted(report));
        } else {
            copy_file.reset(std::fopen(copy.string().c_str(), "wb"));
        }
        std::FILE *sink = probe ? probe_pipe->get() : copy_file.get();
        if (sink == nullptr) {
            complain("cannot start the reader of the stream");
            return exit_read_failed;
        }
        std::vector<uint8_t> buffer(64 * 1024);
        partmet::Bytes streamed;
        bool reader_gone = false;
        for (;;) {
            const int32_t got = stream.read(buffer.data(), static_cast<int32_t>(buffer.size()));
            if (got < 0) {
                complain("read failed");
                return exit_read_failed;
            }
            if (got == 0)
                break;
            streamed.insert(streamed.end(), buffer.begin(), buffer.begin() + got);
            if (!reader_gone && !write_all(sink, buffer.data(), static_cast<size_t>(got)))
                reader_gone = true; // ffprobe may stop reading once it knows enough
        }
        const int reader_status = probe ? probe_pipe->close() : std::fclose(copy_file.release());
        const partmet::Bytes &expected = mode == 2 ? part : present;
        const bool same = streamed == expected;
        std::cout << "  streamed " << streamed.size() << " bytes (stream size " << stream.size() << "), "
                  << (same ? (mode == 2 ? "the part file with its gaps as zeros" : "the received bytes in order")
                           : "NOT the expected bytes");
        if (probe)
            std::cout << "\n  ffprobe read it: " << (reader_status == 0 ? probe_summary(report) : "failed") << "\n";
        else
            std::cout << ", written to " << copy.filename().string() << "\n";
        if (!same || (probe && reader_status != 0))
            return exit_read_failed;
    }
    if (!temporary)
        std::cout << "\nPlay it with:  karvel cat " << part_path.string() << " | mpv -\n";
    return exit_ok;
}

} // namespace karvel_cli
