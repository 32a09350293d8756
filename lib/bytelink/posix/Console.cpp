/*
 * Gives a console program its input side: standard input as a read-only byte link, a libedit
 * prompt with history and completion, and signals delivered as plain callbacks. A prompt's Read
 * holds gConsoleMutex while libedit works and publishes its editor in gActiveEditor; ReadChar lets
 * the mutex go while it blocks for a key, which is the moment PrintAbovePrompt and RestoreTerminal
 * can get in. WatchInterrupts has to run before other threads are started, because they inherit
 * its signal mask, and its watcher thread then runs the callback for each signal it takes.
 */
#include <histedit.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <thread>

#include "bytelink/ByteLink.h"

namespace bytelink {
namespace {

class StandardInput : public ByteLink {
public:
    bool Write(const uint8_t*, size_t) override { return false; }
    // Blocks until some bytes arrive; 0 means end of input, and -1 means a failure whose text is
    // in error_. A read cut short by a signal is started again.
    long Read(uint8_t* data, size_t size) override {
        for (;;) {
            const ssize_t got = read(STDIN_FILENO, data, size);
            if (got >= 0) return static_cast<long>(got);
            if (errno == EINTR) continue;
            error_ = std::strerror(errno);
            return -1;
        }
    }
    std::string Error() const override { return error_; }

private:
    std::string error_;
};

// Held by the prompt's thread whenever libedit works on its line, and let go
// only while it waits for a key: another thread that takes it may then print
// and have libedit draw the line again.
std::mutex gConsoleMutex;
// Set only while a prompt is inside el_gets, and touched only with gConsoleMutex held. Null tells
// PrintAbovePrompt that there is no line to clear or redraw.
EditLine* gActiveEditor = nullptr;
// The terminal modes from before libedit changed them; meaningful only when gTerminalSaved is
// true.
termios gSavedTerminal{};
// Tells whether the latest signal asked the program to end. Atomic because the watcher thread
// writes it while other threads may read it.
std::atomic<bool> gTermination{false};
bool gTerminalSaved = false;

class EditPrompt : public Prompt {
public:
    // The order matters here: the terminal modes are saved before el_init can alter them, and
    // ptz-complete is registered before Tab is bound to that name.
    EditPrompt(const std::string& name, std::vector<std::string> completions)
        : completions_(std::move(completions)) {
        std::sort(completions_.begin(), completions_.end());
        gTerminalSaved = tcgetattr(STDIN_FILENO, &gSavedTerminal) == 0;
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
            historyFile_ = std::string(home) + "/." + name + "_history";
        history_ = history_init();
        HistEvent event{};
        history(history_, &event, H_SETSIZE, 1000);
        // A line equal to the one just before it is not entered twice.
        history(history_, &event, H_SETUNIQUE, 1);
        if (!historyFile_.empty()) history(history_, &event, H_LOAD, historyFile_.c_str());

        editor_ = el_init(name.c_str(), stdin, stdout, stderr);
        el_set(editor_, EL_CLIENTDATA, this);
        el_set(editor_, EL_EDITOR, "emacs");
        el_set(editor_, EL_PROMPT, &EditPrompt::PromptText);
        el_set(editor_, EL_HIST, history, history_);
        el_set(editor_, EL_GETCFN, &EditPrompt::ReadChar);
        el_set(editor_, EL_ADDFN, "ptz-complete", "Complete a command name", &EditPrompt::Complete);
        el_set(editor_, EL_BIND, "^I", "ptz-complete", nullptr);
        // What terminals send for Home, End, Delete and Ctrl-Left/Right,
        // whatever their terminfo entry says.
        static const char* const kKeys[][2] = {
            {"\\e[H", "ed-move-to-beg"},       {"\\e[1~", "ed-move-to-beg"},
            {"\\eOH", "ed-move-to-beg"},       {"\\e[7~", "ed-move-to-beg"},
            {"\\e[F", "ed-move-to-end"},       {"\\e[4~", "ed-move-to-end"},
            {"\\eOF", "ed-move-to-end"},       {"\\e[8~", "ed-move-to-end"},
            {"\\e[3~", "ed-delete-next-char"}, {"\\e[1;5D", "ed-prev-word"},
            {"\\e[1;5C", "em-next-word"},      {"\\e[5D", "ed-prev-word"},
            {"\\e[5C", "em-next-word"},
        };
        for (const auto& key : kKeys) el_set(editor_, EL_BIND, key[0], key[1], nullptr);
        // The user's own ~/.editrc comes last, so it wins.
        el_source(editor_, nullptr);
    }
    EditPrompt(const EditPrompt&) = delete;
    EditPrompt& operator=(const EditPrompt&) = delete;
    // The editor goes first, since it was given the history to work with and must not outlive it.
    ~EditPrompt() override {
        el_end(editor_);
        history_end(history_);
    }

    // Returns one line without its line ending. Blank lines come back as Line too, but stay out of
    // the history. The lock is taken before el_gets because ReadChar starts by unlocking it.
    PromptResult Read(const std::string& prompt, std::string& text) override {
        text.clear();
        prompt_ = prompt;
        lock_ = std::unique_lock<std::mutex>(gConsoleMutex);
        gActiveEditor = editor_;
        int count = 0;
        const char* got = el_gets(editor_, &count);
        gActiveEditor = nullptr;
        lock_.unlock();
        // End of input leaves the cursor behind the prompt, so a newline is printed to start
        // whatever follows on a fresh line.
        if (got == nullptr || count <= 0) {
            std::fputs("\n", stdout);
            std::fflush(stdout);
            return PromptResult::End;
        }
        text.assign(got, static_cast<size_t>(count));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.find_first_not_of(" \t") != std::string::npos) {
            HistEvent event{};
            history(history_, &event, H_ENTER, text.c_str());
            // Saved at once: a run ended by a signal keeps its history too.
            if (!historyFile_.empty()) history(history_, &event, H_SAVE, historyFile_.c_str());
        }
        return PromptResult::Line;
    }

private:
    // libedit calls back through plain functions, so the object is recovered from the pointer the
    // constructor stored as client data.
    static EditPrompt* Self(EditLine* editor) {
        void* data = nullptr;
        el_get(editor, EL_CLIENTDATA, &data);
        return static_cast<EditPrompt*>(data);
    }

    // Hands out prompt_'s own buffer, which stays valid because Read changes prompt_ only before
    // el_gets starts.
    static char* PromptText(EditLine* editor) { return Self(editor)->prompt_.data(); }

    // One character, read with the console lock let go; UTF-8 is decoded
    // here because libedit hands the reading over whole.
    static int ReadChar(EditLine* editor, wchar_t* out) {
        EditPrompt* self = Self(editor);
        // Kept across rounds of the loop so that a character of several bytes can build up. For é
        // in UTF-8, the byte C3 gives -2 (incomplete) and the loop reads on; A9 then completes it
        // and one wide character is returned.
        std::mbstate_t state{};
        for (;;) {
            unsigned char byte = 0;
            self->lock_.unlock();
            const ssize_t got = read(STDIN_FILENO, &byte, 1);
            // Taking the lock again may overwrite errno, so it is saved first.
            const int saved = errno;
            self->lock_.lock();
            if (got < 0 && saved == EINTR) continue;
            // libedit takes 0 as end of input and -1 as an error. The lock is held again on these
            // paths too, as Read expects when el_gets returns.
            if (got <= 0) return got == 0 ? 0 : -1;
            wchar_t wide = 0;
            const size_t used =
                std::mbrtowc(&wide, reinterpret_cast<const char*>(&byte), 1, &state);
            if (used == static_cast<size_t>(-2)) continue;
            if (used == static_cast<size_t>(-1)) {
                // Not text in this locale: the byte as it is, never a stall.
                state = {};
                wide = byte;
            }
            *out = wide;
            return 1;
        }
    }

    // Completes the command name before the cursor. With start, status and stop known, Tab after
    // "s" inserts "t", the part all three share; another Tab can add nothing and lists them. A
    // single match is finished with a space, and an empty word matches every name.
    static unsigned char Complete(EditLine* editor, int) {
        EditPrompt* self = Self(editor);
        const LineInfo* info = el_line(editor);
        // The line buffer is not null-terminated, so the text is cut at the cursor; anything to
        // its right is ignored.
        const std::string before(info->buffer, info->cursor);
        const auto start = before.find_first_not_of(" \t");
        const std::string word = start == std::string::npos ? "" : before.substr(start);
        // Only the first word is a command name.
        if (word.find_first_of(" \t") != std::string::npos) return CC_ERROR;
        std::vector<std::string> matches;
        for (const std::string& candidate : self->completions_) {
            if (candidate.rfind(word, 0) == 0) matches.push_back(candidate);
        }
        if (matches.empty()) return CC_ERROR;
        if (matches.size() == 1) {
            el_insertstr(editor, (matches[0].substr(word.size()) + " ").c_str());
            return CC_REFRESH;
        }
        size_t common = word.size();
        // Grows the shared prefix one character at a time. The size test stops it at the end of
        // the shortest match, so no index runs past a string.
        while (std::all_of(matches.begin(), matches.end(), [&](const std::string& match) {
            return match.size() > common && match[common] == matches[0][common];
        })) {
            ++common;
        }
        if (common > word.size()) {
            el_insertstr(editor, matches[0].substr(word.size(), common - word.size()).c_str());
            return CC_REFRESH;
        }
        std::string list = "\n";
        for (const std::string& match : matches) list += match + "  ";
        list += "\n";
        // Printed with the console lock held, since ReadChar took it back before libedit got the
        // Tab. CC_REDISPLAY then has the prompt and line drawn again below the list.
        std::fputs(list.c_str(), stdout);
        return CC_REDISPLAY;
    }

    std::vector<std::string> completions_;
    // Empty when HOME is unset or empty; the history then lasts only as long as the prompt.
    std::string historyFile_;
    std::string prompt_;
    History* history_ = nullptr;
    EditLine* editor_ = nullptr;
    // A member rather than a local of Read, because ReadChar has to release and retake the same
    // lock from inside el_gets.
    std::unique_lock<std::mutex> lock_;
};

}  // namespace

std::unique_ptr<ByteLink> OpenStandardInput() { return std::make_unique<StandardInput>(); }

// Call it before starting other threads: a thread that already runs keeps its old mask and could
// still be killed by one of these signals.
void WatchInterrupts(std::function<void()> onInterrupt) {
    // Blocked here, so in every thread started later (the module's tour
    // threads too); only the watcher takes them, with sigwait.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // A write to a closed pipe then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    // The callback runs on this ordinary thread, not in a signal handler, so it isn't limited to
    // async-signal-safe calls. The loop has no end, hence the detach.
    std::thread([set, onInterrupt = std::move(onInterrupt)] {
        for (;;) {
            int number = 0;
            if (sigwait(&set, &number) != 0) continue;
            // Stored before the callback, so the callback can already ask InterruptIsTermination.
            // SIGINT gives false, SIGTERM and SIGHUP true.
            gTermination.store(number != SIGINT);
            onInterrupt();
        }
    }).detach();
}

bool InterruptIsTermination() { return gTermination.load(); }

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

std::unique_ptr<Prompt> OpenPrompt(const std::string& name, std::vector<std::string> completions) {
    return std::make_unique<EditPrompt>(name, std::move(completions));
}

// With a prompt waiting, the typed line is erased, the text takes its place and libedit draws the
// line again. The thread must not already hold gConsoleMutex.
void PrintAbovePrompt(std::FILE* stream, const std::string& text) {
    std::lock_guard<std::mutex> lock(gConsoleMutex);
    if (gActiveEditor != nullptr) {
        // Goes to the start of the line and erases it. This is flushed on stdout first because the
        // text may go to another stream, and would otherwise overtake it.
        std::fputs("\r\x1b[K", stdout);
        std::fflush(stdout);
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
    if (gActiveEditor != nullptr) el_set(gActiveEditor, EL_REFRESH);
}

// For leaving while a prompt still has the terminal in its editing modes. Does nothing unless a
// prompt was opened on a terminal; TCSADRAIN lets pending output finish before the modes change.
void RestoreTerminal() {
    std::lock_guard<std::mutex> lock(gConsoleMutex);
    if (gTerminalSaved) tcsetattr(STDIN_FILENO, TCSADRAIN, &gSavedTerminal);
}

}  // namespace bytelink
