/*
 * Console services on Windows: standard input as a read-only byte link, a one-time interrupt
 * callback, and prompt reading left to the console. WatchInterrupts stores the callback in a
 * function-local static, from which OnConsoleEvent fetches it when the system reports an event.
 */
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "Line.h"

namespace line {
namespace {

class StandardInput : public ByteLink {
public:
    // In text mode the C runtime would turn CR LF into LF and take Ctrl-Z as the end, which would
    // corrupt binary frames.
    StandardInput() { _setmode(_fileno(stdin), _O_BINARY); }
    bool Write(const uint8_t*, size_t) override { return false; }
    long Read(uint8_t* data, size_t size) override {
        const int got = _read(_fileno(stdin), data, static_cast<unsigned>(size));
        if (got < 0) error_ = "cannot read standard input";
        return got;
    }
    std::string Error() const override { return error_; }

private:
    std::string error_;
};

// The system's callback signature has no room for user data, so the handler is reached through
// this static.
std::function<void()>& InterruptHandler() {
    static std::function<void()> handler;
    return handler;
}

BOOL WINAPI OnConsoleEvent(DWORD) {
    // The console runs this on a thread of its own, as the watcher does on POSIX.
    static LONG seen = 0;
    // The exchange returns the previous value, so the first event gets 0 and runs the handler;
    // later ones get 1 and do nothing, even if two arrive at once.
    if (InterlockedExchange(&seen, 1) == 0 && InterruptHandler()) InterruptHandler()();
    // TRUE marks the event as handled, so the default Ctrl-C action of ending the process does not
    // run.
    return TRUE;
}

}  // namespace

std::unique_ptr<ByteLink> OpenStandardInput() { return std::make_unique<StandardInput>(); }

void WatchInterrupts(std::function<void()> onInterrupt) {
    // Stored before registering, since an event may arrive as soon as the callback is known.
    InterruptHandler() = std::move(onInterrupt);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool StandardInputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

// The console's own line editing already recalls earlier lines.
PromptResult ReadPromptLine(const std::string& prompt, const std::vector<std::string>&,
                            std::string& text) {
    std::fputs(prompt.c_str(), stdout);
    std::fflush(stdout);
    return std::getline(std::cin, text) ? PromptResult::Line : PromptResult::End;
}

}  // namespace line
