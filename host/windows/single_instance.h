#pragma once

// One running window per user session receives the links of the "quillmark-recorder" scheme.
//
// A named mutex tells whether another instance runs. The running instance owns a hidden window
// of a known class and title; a second launch that carries a link finds it and sends
//
//   WM_COPYDATA { dwData 0x514D524C, cbData the link's byte length + 1,
//                 lpData the link as UTF-8 and a terminating zero byte }  ->  TRUE taken, FALSE refused
//
// The sender hands the link only to a window of a process that runs as the same user: it may
// carry a sign-in code. The receiver cannot tell who sent a WM_COPYDATA (the message carries no
// sender identity); Windows keeps lower-integrity processes from sending it, and a forged link
// fails the sign-in state check of the application.

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/link_text.h"
#include "host/windows/command_line.h"

namespace quillmark::host::windows {

struct InstanceNames {
    std::wstring mutex = L"QuillmarkRecorderSingleInstance";
    std::wstring windowClass = L"ENGINE_RUNNER_WIN32_WINDOW";
    std::wstring windowTitle = L"Quillmark Recorder";
};

// The named mutex, held for the life of the object (the process, in the host).
class InstanceMutex {
public:
    explicit InstanceMutex(const std::wstring &name = InstanceNames{}.mutex);
    InstanceMutex(const InstanceMutex &) = delete;
    InstanceMutex &operator=(const InstanceMutex &) = delete;
    ~InstanceMutex();

    // False as well when the mutex could not be made at all: then this runs as the first.
    bool otherInstanceRuns() const { return otherInstanceRuns_; }

private:
    HANDLE handle_ = nullptr;
    bool otherInstanceRuns_ = false;
};

enum class ForwardResult { Accepted, Refused, NoWindow };

// A window with these names owned by a process of this user, or null.
HWND findInstanceWindow(const InstanceNames &names = {});

// Sends `link` (its bytes as they are, plus the terminating zero) to `window`; Refused when the
// window said no or did not answer in time.
ForwardResult sendLink(HWND window, std::string_view link);

// Hands `link` to the running window: up to `attempts` searches, `interval` apart, while no
// window is found. Blocks; runs before this process has a window.
ForwardResult forwardLink(std::string_view link, const InstanceNames &names = {},
                          int attempts = kForwardAttempts,
                          std::chrono::milliseconds interval = kForwardInterval);

// The link a forwarding message carries, or nullopt when it is not one: wrong tag, too long,
// no terminating zero, a zero byte inside, or not a link (isLink).
std::optional<std::string> readForwardedLink(ULONG_PTR tag, DWORD size, const void *data);

// The running instance's end: a hidden window with the instance names, owned by the thread that
// calls start(), which must run a message loop.
class LinkReceiver {
public:
    // `onLink` gets each accepted link. `visibleWindow` (may be null) is restored and brought
    // to the front when a link arrives.
    explicit LinkReceiver(std::function<void(std::string)> onLink, HWND visibleWindow = nullptr,
                          InstanceNames names = {});
    LinkReceiver(const LinkReceiver &) = delete;
    LinkReceiver &operator=(const LinkReceiver &) = delete;
    ~LinkReceiver();

    // Creates the window; false when Windows refused (GetLastError tells why).
    bool start();
    // Destroys the window, e.g. so that a new process of the application can take links.
    void stop();
    HWND handle() const { return window_; }
    void setVisibleWindow(HWND visibleWindow) { visibleWindow_ = visibleWindow; }

private:
    static LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wparam,
                                           LPARAM lparam);
    LRESULT receive(const COPYDATASTRUCT &data);

    std::function<void(std::string)> onLink_;
    HWND visibleWindow_;
    InstanceNames names_;
    HWND window_ = nullptr;
};

// What a launch does before it loads anything.
struct LaunchDecision {
    bool run = true;  // false: exit with `exitCode`
    int exitCode = 0;
    const char *message = nullptr; // for stderr, when there is something to tell
};

// Another instance runs and the launch carries a link: hand it over (accepted: exit 0; refused:
// exit 2; no window: run with the link). A link that cannot be handed over because it is not
// valid text is refused with exit 2. Without a link a launch runs as an independent instance.
LaunchDecision decideLaunch(const LaunchArguments &launch, bool otherInstanceRuns,
                            const std::function<ForwardResult(const std::string &)> &forward);

} // namespace quillmark::host::windows
