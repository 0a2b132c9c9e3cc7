/*
 * Turns the log of a failed open into a reason for the user. The lines are sorted by subject into
 * the attempt on the path, the attempt on the path with ".met", and the part file that a part.met
 * led to. explain_refusal looks for a part file line first and weighs the two attempts only
 * without one; relevant_lines and nothing_received rest on the same search, so the three agree.
 * The kinds of failure are told apart by the module's exact wording, so a change there must be
 * followed here.
 */
#include "download.h"

namespace zeb {

namespace {

// What the module said of one file it tried: its last warning or error.
struct Attempt {
    bool tried = false;   // a line names it
    const LogEntry *last = nullptr;
};

// The level counts as well as the text: an error that begins with the same file name is not taken
// for a missing file.
bool is_missing(const Attempt &attempt, const std::string &subject)
{
    return attempt.last != nullptr && attempt.last->level == LogLevel::warning &&
           attempt.last->text.starts_with(subject + ": ");
}

bool is_directory(const Attempt &attempt, const std::string &subject)
{
    return attempt.last != nullptr && attempt.last->text == "unknown file type for `" + subject + "'";
}

bool is_empty(const Attempt &attempt, const std::string &subject)
{
    return attempt.last != nullptr && attempt.last->text == "file " + subject + " is empty, aborting";
}

// The part file that the module went on to open after reading a part.met:
// a line about another file than the two attempts, or about the path itself
// once the second attempt has begun (the part file that X.met names is X).
const LogEntry *part_file_line(const std::vector<LogEntry> &log, const std::string &path)
{
    const std::string beside = path + ".met";
    const LogEntry *found = nullptr;
    bool second_begun = false;
    for (const LogEntry &entry : log) {
        // Debug lines also mark the start of the second attempt, though they are never the result.
        // With subjects "a", "a.met", "a", the third line is the part file's, while the first
        // belongs to the first attempt.
        second_begun = second_begun || entry.subject == beside;
        const bool other = entry.subject != path && entry.subject != beside;
        if ((other || (second_begun && entry.subject == path)) && entry.level != LogLevel::debug)
            found = &entry;
    }
    // Points into log, the last match winning, and holds only while that vector is unchanged.
    return found;
}

// The part.met that named it: the attempt whose lines come just before.
std::string part_met_of(const std::vector<LogEntry> &log, const std::string &path, const LogEntry *part_line)
{
    std::string met = path;
    for (const LogEntry &entry : log) {
        // Compared by address, so part_line has to come from this same vector.
        if (&entry == part_line)
            break;
        if (entry.subject == path + ".met")
            met = entry.subject;
    }
    return met;
}

// What the module said of one attempt's file, the part file's lines left out.
Attempt attempt_before(const std::vector<LogEntry> &log, const std::string &subject, const std::string &path)
{
    Attempt attempt;
    bool second_begun = false;
    for (const LogEntry &entry : log) {
        second_begun = second_begun || entry.subject == path + ".met";
        // Once the second attempt has begun, lines about the path itself belong to the part file
        // and would falsify the first attempt.
        if (entry.subject != subject || (subject == path && second_begun))
            continue;
        attempt.tried = true;
        if (entry.level != LogLevel::debug)
            attempt.last = &entry;
    }
    return attempt;
}

} // namespace

std::string explain_refusal(const std::string &path, const std::vector<LogEntry> &open_log)
{
    if (const LogEntry *part = part_file_line(open_log, path)) {
        const std::string met = part_met_of(open_log, path, part);
        const std::string &file = part->subject;
        // The line is wrapped as an attempt so that the same wording tests can serve for the part
        // file.
        Attempt attempt;
        attempt.tried = true;
        attempt.last = part;
        if (is_missing(attempt, file))
            return "nothing has been received yet: the part file named by " + met + " is missing: " + file;
        if (is_empty(attempt, file))
            return "nothing has been received yet: the part file named by " + met + " is empty: " + file;
        if (is_directory(attempt, file))
            return "the part file named by " + met + " is not a file: " + file;
        return "the part file named by " + met + " cannot be opened: " + part->text;
    }

    const std::string beside = path + ".met";
    const Attempt first = attempt_before(open_log, path, path);
    const Attempt second = attempt_before(open_log, beside, path);
    if (is_directory(first, path))
        return path + " is a directory, not a download";
    // A part.met that the module began to read and found damaged.
    for (const auto &[subject, attempt] : {std::pair{beside, second}, std::pair{path, first}}) {
        // Empty files, directories and files that cannot be opened have wordings of their own, so
        // they are kept out of the damaged case.
        if (attempt.last != nullptr && attempt.last->level == LogLevel::error && !is_empty(attempt, subject) &&
            !is_directory(attempt, subject) && !attempt.last->text.starts_with("cannot open file "))
            return subject + " is not a part.met file that karvel can read (" + attempt.last->text + ")";
        // 17 is the length of "cannot open file ", so "cannot open file x: denied" leaves "x:
        // denied".
        if (attempt.last != nullptr && attempt.last->text.starts_with("cannot open file "))
            return subject + " cannot be read: " + attempt.last->text.substr(17);
    }
    const std::string no_met = is_missing(second, beside) ? ", and there is no " + beside + " beside it"
                                                          : ", and neither is " + beside;
    // With neither file there, path "a" gives "a does not exist, nor does a.met".
    if (is_missing(first, path))
        return path + " does not exist" + (is_missing(second, beside) ? ", nor does " + beside : no_met);
    if (is_empty(first, path))
        return path + " is empty" + no_met;
    return path + " is not a part.met file" + no_met;
}

std::vector<LogEntry> relevant_lines(const std::string &path, const std::vector<LogEntry> &open_log)
{
    const std::string beside = path + ".met";
    // The first line of the second attempt.
    size_t second = open_log.size();
    // Without a second attempt, second stays at the size of the log and the first attempt covers
    // it all.
    for (size_t i = 0; i < open_log.size(); ++i) {
        if (open_log[i].subject == beside) {
            second = i;
            break;
        }
    }
    size_t from = 0, to = open_log.size();
    if (const LogEntry *part = part_file_line(open_log, path)) {
        const size_t at = static_cast<size_t>(part - open_log.data());
        if (at < second)
            to = second;
        else
            from = second;
    }
    std::vector<LogEntry> lines;
    for (size_t i = from; i < to; ++i) {
        const LogEntry &entry = open_log[i];
        if (entry.level == LogLevel::debug)
            continue;
        bool seen = false;
        // A line is a repeat only if text, subject and level all match; the first one keeps its
        // place.
        for (const LogEntry &kept : lines)
            seen = seen || (kept.text == entry.text && kept.subject == entry.subject && kept.level == entry.level);
        if (!seen)
            lines.push_back(entry);
    }
    return lines;
}

// Uses the two tests behind the "nothing has been received yet" answers of explain_refusal, and
// has to stay in step with them. Without a part file line the answer is false.
bool nothing_received(const std::string &path, const std::vector<LogEntry> &open_log)
{
    const LogEntry *part = part_file_line(open_log, path);
    if (part == nullptr)
        return false;
    Attempt attempt;
    attempt.last = part;
    return is_missing(attempt, part->subject) || is_empty(attempt, part->subject);
}

} // namespace zeb
