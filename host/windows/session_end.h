#pragma once

// The end of the Windows session (sign-out, shutdown, a restart for an update) and the close of
// the console the program was started from. Windows ends the process soon after it has told
// it: once WM_ENDSESSION has returned, or a console control handler has returned from a close.
// So the take in progress is stopped and sealed before these return, with the program's events
// running meanwhile (sealing goes through them), and a shutdown block reason says why while it
// takes; the wait is bounded. After that the file only needs to be complete as far as it goes,
// which the fragmented MPEG-4 writer sees to.
//
// Messages arrive on the UI thread (the toolkit's window procedure hands them over); console
// events on a thread the system makes for them.

#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>

namespace quillmark::host::windows {

// A console's close leaves the process about 5 s; the rest is the system's.
inline constexpr std::chrono::milliseconds kConsoleSealBound{4500};
// As long as the program itself waits for a take to be sealed before it quits anyway.
inline constexpr std::chrono::milliseconds kSessionSealBound{10000};

// What the user sees on the shutdown screen while the take is sealed.
inline constexpr const wchar_t *kSealingReason = L"Saving the recording in progress";

class SessionEnd {
public:
    struct Program {
        // The window the shutdown screen names.
        HWND window = nullptr;
        // UI thread: stop and seal a take in progress, then close; returns at once (the work
        // runs on the program's events).
        std::function<void()> begin;
        // UI thread: runs the program's events until `finished` is true or `bound` has passed.
        std::function<void(const std::function<bool()> &finished, std::chrono::milliseconds bound)>
            runEvents;
        // Any thread: runs `task` on the UI thread, later.
        std::function<void(std::function<void()> task)> post;
    };
    // The system's block reason calls; tests hand in their own (wine's are stubs).
    struct BlockReason {
        BOOL(WINAPI *create)(HWND, LPCWSTR) = &ShutdownBlockReasonCreate;
        BOOL(WINAPI *destroy)(HWND) = &ShutdownBlockReasonDestroy;
    };

    SessionEnd();
    explicit SessionEnd(BlockReason blockReason);
    SessionEnd(const SessionEnd &) = delete;
    SessionEnd &operator=(const SessionEnd &) = delete;
    ~SessionEnd();

    // The program is ready to seal (UI thread). An end asked for before is begun now.
    void connect(Program program);
    // The program has sealed and closed (UI thread): waits end.
    void sealed();
    bool isSealed() const { return sealed_.load(); }

    // WM_QUERYENDSESSION, and WM_ENDSESSION when the session does end: seals before returning.
    // Never consumes the message (the toolkit answers it as it would).
    void onWindowMessage(UINT message, WPARAM wparam);
    // A console control event: Ctrl+C and Ctrl+Break ask for the end and return at once; a close,
    // sign-out or shutdown waits until sealed (bounded), since the process ends on return.
    // FALSE (the system's default: end now) while there is nothing to seal yet.
    BOOL onConsoleEvent(DWORD event);

    // The process's instance for the console handler (null: none).
    static void setCurrent(SessionEnd *current);
    // The handler SetConsoleCtrlHandler is given; installed once per process, before the console
    // is attached, so that no console event finds the process without it.
    static BOOL WINAPI consoleRoutine(DWORD event);
    static bool installConsoleHandler();

private:
    void beginOnce();

    BlockReason blockReason_;
    std::mutex mutex_;
    Program program_;
    bool connected_ = false;
    bool requested_ = false;
    bool begun_ = false;
    // Inside onWindowMessage, whose wait runs the program's events (and so may see it again).
    bool sealing_ = false;
    std::atomic<bool> sealed_{false};
    // Manual reset: set once sealed, for the console thread to wait on.
    HANDLE sealedEvent_ = nullptr;
};

} // namespace quillmark::host::windows
