// karvel demo: makes a sample download in progress (a real video when ffmpeg
// is there), shows it, and streams it in every gap mode through the module.
#include "cli.h"

#include "met_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>

#ifdef _WIN32
#define popen _popen
#define pclose _pclose
#endif

namespace karvel_cli {

namespace {

namespace fs = std::filesystem;

bool have_program(const char *name)
{
#ifdef _WIN32
    const std::string probe = std::string("where ") + name + " >NUL 2>&1";
#else
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
#endif
    return std::system(probe.c_str()) == 0;
}

std::string quoted(const fs::path &path)
{
    std::string text = path.string(), out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A few seconds of a test pattern in MPEG-TS, which a demuxer reads on
// through cut-out ranges; else bytes of a recognisable pattern.
karvel_tools::Bytes make_sample(const fs::path &dir, bool *is_video)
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
            return karvel_tools::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        complain("ffmpeg could not make a video; using a synthetic file");
    }
    karvel_tools::Bytes bytes(1 << 20);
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

void write_bytes(const fs::path &path, const karvel_tools::Bytes &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

int command_demo(const std::vector<std::string> &args)
{
    CommonOptions common;
    std::vector<std::string> dirs;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string error;
        if (args[i] == "--help" || args[i] == "-h") {
            std::cout << "usage: karvel demo [--plugin FILE] [-v] [DIR]\n"
                         "\n"
                         "Makes a sample download in progress in DIR (kept) or in a temporary\n"
                         "directory (removed afterwards): a few seconds of video made with ffmpeg\n"
                         "when it is installed, else a synthetic file, with gaps cut out of its part\n"
                         "file and its part.met beside it. Shows it with info, then streams it in\n"
                         "each gap mode, into ffprobe when it is installed.\n";
            return exit_ok;
        }
        if (take_common_option(args, i, common, &error)) {
            if (!error.empty()) {
                complain(error);
                return exit_usage;
            }
            continue;
        }
        if (args[i].size() > 1 && args[i][0] == '-') {
            complain("unknown option " + args[i]);
            return exit_usage;
        }
        dirs.push_back(args[i]);
    }
    if (dirs.size() > 1) {
        complain("more than one DIR given");
        return exit_usage;
    }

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
    karvel_tools::Bytes whole = make_sample(dir, &is_video);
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
    karvel_tools::Bytes part(whole.begin(), whole.begin() + (size - size / 10));
    karvel_tools::MetWriter met(1);
    met.part_name("001.part");
    int number = 0;
    for (const Range &gap : gaps) {
        for (uint32_t o = gap.start; o < gap.end && o < part.size(); ++o)
            part[o] = 0;
        met.gap(number++, gap.start, gap.end);
    }
    // What the stream must deliver without the gaps: the received bytes.
    karvel_tools::Bytes present;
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
    for (int mode = 0; mode < 3; ++mode) {
        std::cout << "\nStreaming in gap mode " << mode_names[mode] << " (" << mode << "):\n" << std::flush;
        CommonOptions options = common;
        options.module_options.emplace_back("gap-mode", std::to_string(mode));
        Session session;
        int status = 0;
        if (!session.start(options, &status))
            return status;
        session.host.log_sink = [verbose = common.verbose](zeb::LogLevel level, const std::string &text) {
            if (level != zeb::LogLevel::debug || verbose)
                std::cerr << "karvel: " << zeb::level_name(level) << ": " << text << std::endl;
        };
        zeb::Stream stream(session.host, "file", part_path.string());
        if (int32_t open_status = stream.open(); open_status != 0) {
            complain("cannot open the sample (status " + std::to_string(open_status) + ")");
            return exit_open_failed;
        }
        const fs::path copy = dir / ("stream-" + std::string(mode_names[mode]) + (is_video ? ".ts" : ".bin"));
        const fs::path report = dir / "ffprobe.txt";
        std::FILE *sink = nullptr;
        if (probe) {
            const std::string command = "ffprobe -v error -select_streams v:0 -count_packets -show_entries "
                                        "stream=codec_name,width,height,nb_read_packets -of csv=p=0 -i pipe:0 >" +
                                        quoted(report);
            sink = popen(command.c_str(), "w");
        } else {
            sink = std::fopen(copy.string().c_str(), "wb");
        }
        if (sink == nullptr) {
            complain("cannot start the reader of the stream");
            return exit_read_failed;
        }
        std::vector<uint8_t> buffer(64 * 1024);
        karvel_tools::Bytes streamed;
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
        const int reader_status = probe ? pclose(sink) : std::fclose(sink);
        const karvel_tools::Bytes &expected = mode == 2 ? part : present;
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
