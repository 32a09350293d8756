// ptzd's one log sink: standard error, a whole line per write, in the
// journal's format (a "<N>" syslog priority first) when standard error is
// the journal's stream, plain text otherwise. Safe from any thread.
#ifndef QUORVALE_GATEWAY_LOG_H
#define QUORVALE_GATEWAY_LOG_H

#include <string>
#include <string_view>

namespace gateway {

// In order: a level shows itself and every one before it.
enum class LogLevel { Error, Warn, Info, Debug };

// "error", "warn", "info", "debug"; false for anything else.
bool ParseLogLevel(std::string_view text, LogLevel& level);
const char* LogLevelName(LogLevel level);

enum class LogStyle { Plain, Journal };

// Whether journalStream ($JOURNAL_STREAM, "DEVICE:INODE") names the file
// open on descriptor: systemd's way of saying it reads that stream.
bool IsJournalStream(const char* journalStream, int descriptor);
// One line, its newline included.
std::string FormatLogLine(LogStyle style, LogLevel level, std::string_view message);

// The sink's settings; Info and the style found at start by default.
void SetLogLevel(LogLevel level);
void SetLogStyle(LogStyle style);
// Whether a line at level would be written (to skip building one).
bool Logs(LogLevel level);

void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace gateway

#endif
