/*
 * Console services on POSIX: standard input as a read-only byte link, an interrupt watcher, and a
 * line editor for the prompt. ReadPromptLine puts the terminal in character mode for one call,
 * takes bytes through ReadKey, edits the text and repaints it with Redraw after handled keys. If
 * that mode cannot be set it falls back to plain std::getline. Ctrl-C has two routes: during
 * editing it is a byte that yields PromptResult::Interrupt, otherwise a signal that the watcher
 * thread picks up. WatchInterrupts has to run before other threads start, because they inherit its
 * signal mask.
 */
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "Line.h"

namespace line {
namespace {

class StandardInput : public ByteLink {
public:
    bool Write(const uint8_t*, size_t) override { return false; }
    long Read(uint8_t* data, size_t size) override {
        for (;;) {
            const ssize_t got = read(STDIN_FILENO, data, size);
            // Zero is passed on as it is: it means end of input to the caller.
            if (got >= 0) return static_cast<long>(got);
            // A signal handler may cut the read short before any byte came; that is no failure, so
            // read again.
            if (errno == EINTR) continue;
            error_ = std::strerror(errno);
            return -1;
        }
    }
    std::string Error() const override { return error_; }

private:
    std::string error_;
};

// The terminal in character mode for as long as this lives.
class RawTerminal {
public:
    RawTerminal() {
        // Fails when standard input is no terminal; ok_ then stays false and the destructor
        // changes nothing.
        if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
        termios raw = saved_;
        // ISIG off: Ctrl-C arrives as a byte, so the prompt can report it.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
        // With ICRNL off Enter arrives as '\r', and with IXON off Ctrl-S and Ctrl-Q are plain
        // bytes instead of pausing output.
        raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
        // Together with VTIME 0 this makes read block until at least one byte is there, with no
        // timeout.
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        ok_ = tcsetattr(STDIN_FILENO, TCSADRAIN, &raw) == 0;
    }
    // A copy would restore the saved settings a second time, perhaps over a later change.
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    ~RawTerminal() {
        if (ok_) tcsetattr(STDIN_FILENO, TCSADRAIN, &saved_);
    }
    bool ok() const { return ok_; }

private:
    termios saved_{};
    bool ok_ = false;
};

// Returns one byte as 0 to 255, or -1 at end of input or on failure, so -1 cannot be mistaken for
// a key.
int ReadKey() {
    unsigned char byte = 0;
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got == 1) return byte;
        if (got < 0 && errno == EINTR) continue;
        return -1;
    }
}

// Repaints from the start of the row: prompt, text, then an erase to the row's end that removes
// what a shorter text leaves behind. The terminal cursor is then behind the text and is moved
// back. For "left" with cursor 1 that is 4 - 1 = 3 columns.
void Redraw(const std::string& prompt, const std::string& text, size_t cursor) {
    std::string out = "\r" + prompt + text + "\x1b[K";
    // Skipped at the end of the text, since terminals take a move by 0 as a move by 1.
    if (cursor < text.size()) out += "\x1b[" + std::to_string(text.size() - cursor) + "D";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

std::unique_ptr<ByteLink> OpenStandardInput() { return std::make_unique<StandardInput>(); }

void WatchInterrupts(std::function<void()> onInterrupt) {
    // Blocked here, so in every thread started later (the module's tour
    // threads too); only the watcher takes them, with sigwait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Writing to a closed pipe then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // The thread is detached, so whatever onInterrupt uses must stay valid for as long as the
    // process can receive a signal.
    std::thread([set, onInterrupt = std::move(onInterrupt)] {
        int number = 0;
        while (sigwait(&set, &number) != 0) {
        }
        onInterrupt();
    }).detach();
}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

PromptResult ReadPromptLine(const std::string& prompt, const std::vector<std::string>& history,
                            std::string& text) {
    text.clear();
    RawTerminal terminal;
    if (!terminal.ok()) {
        std::fputs(prompt.c_str(), stdout);
        std::fflush(stdout);
        return std::getline(std::cin, text) ? PromptResult::Line : PromptResult::End;
    }
    size_t cursor = 0;
    // Index of the history entry on show; history.size() stands for the line being typed, which is
    // kept in draft while older ones are shown.
    size_t recalled = history.size();
    std::string draft;
    Redraw(prompt, text, cursor);
    for (;;) {
        const int key = ReadKey();
        if (key < 0) return PromptResult::End;
        if (key == '\r' || key == '\n') {
            std::fputs("\r\n", stdout);
            return PromptResult::Line;
        }
        if (key == 3) {
            std::fputs("^C\r\n", stdout);
            return PromptResult::Interrupt;
        }
        // Ctrl-D ends input only on an empty line; with text present it matches no branch below
        // and is ignored.
        if (key == 4 && text.empty()) {
            std::fputs("\r\n", stdout);
            return PromptResult::End;
        }
        if (key == 127 || key == 8) {
            if (cursor > 0) text.erase(--cursor, 1);
        } else if (key == 1) {
            cursor = 0;
        } else if (key == 5) {
            cursor = text.size();
        } else if (key == 21) {
            // Ctrl-U removes what is before the cursor and keeps the rest.
            text.erase(0, cursor);
            cursor = 0;
        } else if (key == 27) {
            if (ReadKey() != '[') continue;
            const int code = ReadKey();
            if (code == 'A' && recalled > 0) {
                // Saved only when leaving the typed line. With history {"left", "stop"}, Up goes
                // from 2 to 1 and shows "stop", Up again shows "left", and two Downs bring back
                // "stop" and then the draft.
                if (recalled == history.size()) draft = text;
                text = history[--recalled];
                cursor = text.size();
            } else if (code == 'B' && recalled < history.size()) {
                ++recalled;
                text = recalled == history.size() ? draft : history[recalled];
                cursor = text.size();
            } else if (code == 'C' && cursor < text.size()) {
                ++cursor;
            } else if (code == 'D' && cursor > 0) {
                --cursor;
            } else if (code == 'H') {
                cursor = 0;
            } else if (code == 'F') {
                cursor = text.size();
            } else if (code == '3' && ReadKey() == '~' && cursor < text.size()) {
                // Delete sends "3~" after the bracket; the condition reads the '~' even at the end
                // of the text, so it is not typed into the line.
                text.erase(cursor, 1);
            }
        } else if (key >= 32) {
            text.insert(cursor++, 1, static_cast<char>(key));
        }
        Redraw(prompt, text, cursor);
    }
}

}  // namespace line
