/*
 * Turns printf-style calls into single lines on standard error. Log drops what gLevel hides,
 * expands the arguments, lets FormatLogLine dress the text in the current gStyle, and writes the
 * result while holding gWriting. Level and style are atomics, so they may change while other
 * threads log. The style's first value comes from comparing standard error with $JOURNAL_STREAM
 * during static initialisation.
 */
#include "gateway/Log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace gateway {
namespace {

// Indexed by LogLevel's value, like kPriorities: a new level needs an entry in both, in the enum's
// order, and a higher bound in ParseLogLevel.
constexpr const char* kLevelNames[] = {"error", "warn", "info", "debug"};
// syslog's priorities: LOG_ERR, LOG_WARNING, LOG_INFO, LOG_DEBUG.
constexpr int kPriorities[] = {3, 4, 6, 7};

LogStyle StyleAtStart() {
    return IsJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO) ? LogStyle::Journal
                                                                         : LogStyle::Plain;
}

std::atomic<LogLevel> gLevel{LogLevel::Info};
std::atomic<LogStyle> gStyle{StyleAtStart()};
std::mutex gWriting;  // one line after another, never interleaved

// The whole text must be digits: from_chars stops at the first other character, so "12x" fails the
// end test, and a number too large fails by its error code.
bool ParseNumber(std::string_view text, unsigned long long& value) {
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    return !text.empty() && failure == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool ParseLogLevel(std::string_view text, LogLevel& level) {
    for (int i = 0; i < 4; ++i) {
        if (text == kLevelNames[i]) {
            level = static_cast<LogLevel>(i);
            return true;
        }
    }
    return false;
}

const char* LogLevelName(LogLevel level) { return kLevelNames[static_cast<int>(level)]; }

bool IsJournalStream(const char* journalStream, int descriptor) {
    if (journalStream == nullptr) return false;
    const std::string_view text(journalStream);
    const size_t colon = text.find(':');
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // "8:1234" gives device 8 and inode 1234; "8:12:34" fails, as the second part still holds a
    // colon.
    if (colon == std::string_view::npos || !ParseNumber(text.substr(0, colon), device) ||
        !ParseNumber(text.substr(colon + 1), inode)) {
        return false;
    }
    struct stat status {};
    if (fstat(descriptor, &status) != 0) return false;
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

// Warn with "lost\nlink" gives "<4>lost link" in the journal's style and "ptzd: warning: lost
// link" in the plain one, each ended by one newline.
std::string FormatLogLine(LogStyle style, LogLevel level, std::string_view message) {
    std::string line;
    if (style == LogStyle::Journal) {
        // The journal names the program and the time itself.
        line = "<" + std::to_string(kPriorities[static_cast<int>(level)]) + ">";
    } else {
        line = "ptzd: ";
        if (level == LogLevel::Error) line += "error: ";
        if (level == LogLevel::Warn) line += "warning: ";
    }
    // A message is one line, whatever it quotes.
    for (const char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    return line;
}

void SetLogLevel(LogLevel level) { gLevel.store(level); }

void SetLogStyle(LogStyle style) { gStyle.store(style); }

bool Logs(LogLevel level) { return static_cast<int>(level) <= static_cast<int>(gLevel.load()); }

void Log(LogLevel level, const char* format, ...) {
    if (!Logs(level)) return;
    char fixed[512];
    std::string message;
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses args up, so a second pass needs its own copy, made beforehand.
    va_copy(again, args);
    // The result is the length the full text needs, without its NUL: 511 still fits in fixed, 512
    // takes the second pass.
    const int size = std::vsnprintf(fixed, sizeof fixed, format, args);
    va_end(args);
    if (size < 0) {
        message = format;
    } else if (static_cast<size_t>(size) < sizeof fixed) {
        message.assign(fixed, static_cast<size_t>(size));
    } else {
        // One more character for the NUL that vsnprintf writes, cut off again below.
        message.resize(static_cast<size_t>(size) + 1);
        std::vsnprintf(message.data(), message.size(), format, again);
        message.resize(static_cast<size_t>(size));
    }
    va_end(again);
    const std::string line = FormatLogLine(gStyle.load(), level, message);
    const std::lock_guard<std::mutex> hold(gWriting);
    // write may take part of the line; the loop sends the rest under the same lock.
    size_t written = 0;
    while (written < line.size()) {
        const ssize_t done = ::write(STDERR_FILENO, line.data() + written, line.size() - written);
        if (done < 0 && errno == EINTR) continue;
        if (done < 0) return;  // nowhere else to say so
        written += static_cast<size_t>(done);
    }
}

}  // namespace gateway
