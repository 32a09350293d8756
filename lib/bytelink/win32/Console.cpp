#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "bytelink/ByteLink.h"

namespace bytelink {
namespace {

class StandardInput : public ByteLink {
public:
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

std::function<void()>& InterruptHandler() {
    static std::function<void()> handler;
    return handler;
}

std::atomic<bool> gTermination{false};

BOOL WINAPI OnConsoleEvent(DWORD event) {
    // The console runs this on a thread of its own, as the watcher does on POSIX.
    gTermination.store(event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT);
    if (InterruptHandler()) InterruptHandler()();
    return TRUE;
}

std::string Utf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                        nullptr, nullptr);
    return text;
}

// The console's own line input: its editing keys, its history (F7, the
// arrows) and Ctrl-Z Enter for the end.
class ConsolePrompt : public Prompt {
public:
    PromptResult Read(const std::string& prompt, std::string& text) override {
        text.clear();
        std::fputs(prompt.c_str(), stdout);
        std::fflush(stdout);
        HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
        std::wstring wide;
        for (;;) {
            wchar_t buffer[256];
            DWORD got = 0;
            if (!ReadConsoleW(input, buffer, 256, &got, nullptr)) {
                if (GetLastError() == ERROR_OPERATION_ABORTED) continue;
                return PromptResult::End;
            }
            // Ctrl-C ends the read with nothing; the interrupt handler runs.
            if (got == 0) continue;
            wide.append(buffer, got);
            if (wide.back() == L'\n') break;
        }
        while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r')) wide.pop_back();
        if (!wide.empty() && wide[0] == L'\x1A') return PromptResult::End;
        text = Utf8(wide);
        return PromptResult::Line;
    }
};

}  // namespace

std::unique_ptr<ByteLink> OpenStandardInput() { return std::make_unique<StandardInput>(); }

void WatchInterrupts(std::function<void()> onInterrupt) {
    InterruptHandler() = std::move(onInterrupt);
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool InterruptIsTermination() { return gTermination.load(); }

bool StandardInputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }

std::unique_ptr<Prompt> OpenPrompt(const std::string&, std::vector<std::string>) {
    return std::make_unique<ConsolePrompt>();
}

// The console's line input keeps the typed line to itself: output goes
// where the cursor is.
void PrintAbovePrompt(std::FILE* stream, const std::string& text) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

void RestoreTerminal() {}

}  // namespace bytelink
