#include "report.h"

#include "messages.h"
#include "text.h"

#include <map>
#include <optional>
#include <string_view>

namespace dl {

namespace msg = karvel_messages;

std::string text_of(const char *format, const std::vector<std::string> &fields)
{
    std::string text;
    size_t field = 0;
    for (const char *c = format; *c != '\0'; ++c) {
        if (c[0] == '%' && (c[1] == 's' || c[1] == 'd')) {
            text += field < fields.size() ? fields[field++] : std::string();
            ++c;
        } else {
            text += *c;
        }
    }
    return text;
}

namespace {

// The literal texts of a format, around its fields: "a %s b" has "a " and
// " b". Split once for each format on each thread (an open reads a line
// per gap; the formats are a handful of constants).
const std::vector<std::string> &literals_of(const char *format)
{
    thread_local std::map<const char *, std::vector<std::string>> split;
    auto [it, added] = split.try_emplace(format);
    if (added) {
        std::vector<std::string> &literals = it->second;
        literals.emplace_back();
        for (const char *c = format; *c != '\0'; ++c) {
            if (c[0] == '%' && (c[1] == 's' || c[1] == 'd')) {
                literals.emplace_back();
                ++c;
            } else {
                literals.back() += *c;
            }
        }
    }
    return it->second; // a map's elements stay where they are
}

// The fields of a line made from format, or nothing when it was not: the
// literal text between the fields must match, and a field runs up to the
// next literal (the last field to the format's end).
std::optional<std::vector<std::string>> fields_of(const char *format, const std::string &text)
{
    const std::vector<std::string> &literals = literals_of(format);
    if (!text.starts_with(literals.front()))
        return std::nullopt;
    std::vector<std::string> fields;
    size_t at = literals.front().size();
    for (size_t i = 1; i < literals.size(); ++i) {
        const std::string &next = literals[i];
        const bool last = i + 1 == literals.size();
        // A field is never empty, so a literal like "-" after a negative number is found past its sign.
        const size_t end = last ? (text.size() >= next.size() && text.ends_with(next) ? text.size() - next.size()
                                                                                      : std::string::npos)
                                : text.find(next, at + 1);
        if (end == std::string::npos || end < at)
            return std::nullopt;
        fields.push_back(text.substr(at, end - at));
        at = end + next.size();
    }
    if (at != text.size())
        return std::nullopt;
    return fields;
}

// "Added gap %d-%d": both bounds as the module printed them, signed 32-bit.
std::optional<Gap> gap_of(const zeb::LogEntry &entry)
{
    if (entry.level != zeb::LogLevel::debug)
        return std::nullopt;
    const auto fields = fields_of(msg::added_gap, entry.text);
    int64_t start = 0, end = 0;
    if (!fields || !dl::parse_decimal((*fields)[0], &start) || !dl::parse_decimal((*fields)[1], &end))
        return std::nullopt;
    return Gap{static_cast<uint32_t>(start), static_cast<uint32_t>(end)};
}

std::optional<std::string> file_of(const char *format, const zeb::LogEntry &entry)
{
    if (entry.level != zeb::LogLevel::debug)
        return std::nullopt;
    const auto fields = fields_of(format, entry.text);
    return fields ? std::optional<std::string>((*fields)[0]) : std::nullopt;
}

// What the module said of one file it tried: its last warning or error.
struct Attempt {
    bool tried = false; // a line names it
    const zeb::LogEntry *last = nullptr;
};

bool is_missing(const Attempt &attempt, const std::string &subject)
{
    return attempt.last != nullptr && attempt.last->level == zeb::LogLevel::warning &&
           attempt.last->text.starts_with(text_of(msg::missing_file, {subject, ""}));
}

bool is_directory(const Attempt &attempt, const std::string &subject)
{
    return attempt.last != nullptr && attempt.last->text == text_of(msg::unknown_file_type, {subject});
}

bool is_empty(const Attempt &attempt, const std::string &subject)
{
    return attempt.last != nullptr && attempt.last->text == text_of(msg::file_is_empty, {subject});
}

bool is_cannot_open(const Attempt &attempt)
{
    return attempt.last != nullptr && fields_of(msg::cannot_open_file, attempt.last->text).has_value();
}

// What follows the literal start of a line made from format: "cannot open
// file " leaves the path and the system's reason.
std::string after_literal_start(const char *format, const std::string &text)
{
    const std::string start(format, std::string_view(format).find('%'));
    return text.starts_with(start) ? text.substr(start.size()) : text;
}

// The part file that the module went on to open after reading a part.met:
// a line about another file than the two attempts, or about the path itself
// once the second attempt has begun (the part file that X.met names is X).
const zeb::LogEntry *part_file_line(const std::vector<zeb::LogEntry> &log, const std::string &path)
{
    const std::string beside = path + ".met";
    const zeb::LogEntry *found = nullptr;
    bool second_begun = false;
    for (const zeb::LogEntry &entry : log) {
        second_begun = second_begun || entry.subject == beside;
        const bool other = entry.subject != path && entry.subject != beside;
        if ((other || (second_begun && entry.subject == path)) && entry.level != zeb::LogLevel::debug)
            found = &entry;
    }
    return found;
}

// The part.met that named it: the attempt whose lines come just before.
std::string part_met_of(const std::vector<zeb::LogEntry> &log, const std::string &path, const zeb::LogEntry *part_line)
{
    std::string met = path;
    for (const zeb::LogEntry &entry : log) {
        if (&entry == part_line)
            break;
        if (entry.subject == path + ".met")
            met = entry.subject;
    }
    return met;
}

// What the module said of one attempt's file, the part file's lines left out.
Attempt attempt_before(const std::vector<zeb::LogEntry> &log, const std::string &subject, const std::string &path)
{
    Attempt attempt;
    bool second_begun = false;
    for (const zeb::LogEntry &entry : log) {
        second_begun = second_begun || entry.subject == path + ".met";
        if (entry.subject != subject || (subject == path && second_begun))
            continue;
        attempt.tried = true;
        if (entry.level != zeb::LogLevel::debug)
            attempt.last = &entry;
    }
    return attempt;
}

void explain(const std::string &path, const std::vector<zeb::LogEntry> &log, OpenReport *report)
{
    auto refuse = [&](Refusal refusal, std::string reason) {
        report->refusal = refusal;
        report->reason = std::move(reason);
    };
    if (const zeb::LogEntry *part = part_file_line(log, path)) {
        const std::string met = part_met_of(log, path, part);
        const std::string &file = part->subject;
        const Attempt attempt{true, part};
        if (is_missing(attempt, file))
            return refuse(Refusal::part_missing,
                          "nothing has been received yet: the part file named by " + met + " is missing: " + file);
        if (is_empty(attempt, file))
            return refuse(Refusal::part_empty,
                          "nothing has been received yet: the part file named by " + met + " is empty: " + file);
        if (is_directory(attempt, file))
            return refuse(Refusal::part_not_file, "the part file named by " + met + " is not a file: " + file);
        return refuse(Refusal::part_unreadable, "the part file named by " + met + " cannot be opened: " + part->text);
    }

    const std::string beside = path + ".met";
    const Attempt first = attempt_before(log, path, path);
    const Attempt second = attempt_before(log, beside, path);
    if (is_directory(first, path))
        return refuse(Refusal::directory, path + " is a directory, not a download");
    // A part.met that the module began to read and found damaged.
    for (const auto &[subject, attempt] : {std::pair{beside, second}, std::pair{path, first}}) {
        if (attempt.last != nullptr && attempt.last->level == zeb::LogLevel::error && !is_empty(attempt, subject) &&
            !is_directory(attempt, subject) && !is_cannot_open(attempt))
            return refuse(Refusal::damaged,
                          subject + " is not a part.met file that karvel can read (" + attempt.last->text + ")");
        if (is_cannot_open(attempt))
            return refuse(Refusal::unreadable,
                          subject + " cannot be read: " + after_literal_start(msg::cannot_open_file, attempt.last->text));
    }
    const std::string no_met = is_missing(second, beside) ? ", and there is no " + beside + " beside it"
                                                          : ", and neither is " + beside;
    if (is_missing(first, path))
        return refuse(Refusal::no_such_file,
                      path + " does not exist" + (is_missing(second, beside) ? ", nor does " + beside : no_met));
    if (is_empty(first, path))
        return refuse(Refusal::empty, path + " is empty" + no_met);
    refuse(Refusal::not_part_met, path + " is not a part.met file" + no_met);
}

// The module's lines worth showing with the reason: those of the attempt
// that reached the part file when one did (the other attempt's lines then
// only mislead), else all, each line once; no debug lines, and not the
// module's finding that PATH.met is missing, which the reason says in words
// of its own (or, for a PATH that is a part.met itself, need not say).
std::vector<zeb::LogEntry> relevant_lines(const std::string &path, const std::vector<zeb::LogEntry> &log)
{
    const std::string beside = path + ".met";
    size_t second = log.size(); // the first line of the second attempt
    for (size_t i = 0; i < log.size(); ++i) {
        if (log[i].subject == beside) {
            second = i;
            break;
        }
    }
    size_t from = 0, to = log.size();
    if (const zeb::LogEntry *part = part_file_line(log, path)) {
        const size_t at = static_cast<size_t>(part - log.data());
        if (at < second)
            to = second;
        else
            from = second;
    }
    std::vector<zeb::LogEntry> lines;
    for (size_t i = from; i < to; ++i) {
        const zeb::LogEntry &entry = log[i];
        if (entry.level == zeb::LogLevel::debug || is_missing(Attempt{true, &entry}, beside))
            continue;
        bool seen = false;
        for (const zeb::LogEntry &kept : lines)
            seen = seen || (kept.text == entry.text && kept.subject == entry.subject && kept.level == entry.level);
        if (!seen)
            lines.push_back(entry);
    }
    return lines;
}

// The module opens the part file last, right after it has added the gaps:
// the last "opening file" line names the part file and the run of gap lines
// just before it is the gap table.
void describe_open(const std::vector<zeb::LogEntry> &log, OpenReport *report)
{
    for (size_t i = log.size(); i-- > 0;) {
        const std::optional<std::string> part = file_of(msg::opening_file, log[i]);
        if (!part)
            continue;
        report->part_path = *part;
        size_t first = i;
        while (first > 0 && gap_of(log[first - 1]))
            --first;
        std::vector<Gap> gaps;
        for (size_t j = first; j < i; ++j)
            gaps.push_back(*gap_of(log[j]));
        report->gaps = GapTable(std::move(gaps));
        // Until the part file is opened the path field holds the part.met's path.
        report->met_path = i > 0 ? log[i - 1].subject : std::string();
        return;
    }
}

} // namespace

OpenReport report_open(const std::string &path, const std::vector<zeb::LogEntry> &log, bool opened)
{
    OpenReport report;
    report.opened = opened;
    for (const zeb::LogEntry &entry : log) {
        report.inputs.push_back(entry.subject);
        for (const char *format : {msg::opening_file, msg::adding_file}) {
            if (const std::optional<std::string> file = file_of(format, entry))
                report.inputs.push_back(*file);
        }
    }
    if (opened)
        describe_open(log, &report);
    else
        explain(path, log, &report);
    report.lines = opened ? std::vector<zeb::LogEntry>{} : relevant_lines(path, log);
    return report;
}

} // namespace dl
