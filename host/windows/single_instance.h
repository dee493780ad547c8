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

// Blocked: Windows kept the message from the running window because that one runs with higher
// rights (as administrator) than this launch; UIPI lets no WM_COPYDATA up to it.
enum class ForwardResult { Accepted, Refused, NoWindow, Blocked };

// A window with these names owned by a process of this user, or null.
HWND findInstanceWindow(const InstanceNames &names = {});

// What sending a WM_COPYDATA came to: whether SendMessageTimeoutW returned the window's answer,
// that answer, and GetLastError when it did not.
struct SendOutcome {
    bool answered = false;
    LRESULT answer = FALSE;
    DWORD error = ERROR_SUCCESS;
};
using CopyDataSender = std::function<SendOutcome(HWND, const COPYDATASTRUCT &)>;

// SendMessageTimeoutW with WM_COPYDATA, waiting for a busy window (its UI thread may be starting
// a capture) but not for ever.
SendOutcome sendCopyData(HWND window, const COPYDATASTRUCT &data);

// Sends `link` (its bytes as they are, plus the terminating zero) to `window`; Refused when the
// window said no or did not answer in time, Blocked when Windows would not deliver it.
ForwardResult sendLink(HWND window, std::string_view link,
                       const CopyDataSender &send = sendCopyData);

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
    // For a message box (showNotice): a launch from the browser has no console, and the user
    // must learn why the link did nothing and what to do.
    const wchar_t *notice = nullptr;
};

// The user's way out when the running window runs as administrator and this launch does not.
inline constexpr const wchar_t *kBlockedLinkNotice =
    L"Quillmark Recorder is already running as administrator, so this link could not be handed "
    L"to it.\n\nClose the Quillmark Recorder that runs as administrator and open the link "
    L"again, or start Quillmark Recorder the same way as the program that opened the link "
    L"(both as administrator, or neither).";

// A message box with `notice`, brought to the front; returns once the user closed it.
void showNotice(const wchar_t *notice);

// Another instance runs and the launch carries a link: hand it over (accepted: exit 0; refused:
// exit 2; blocked: exit 2 with a notice; no window: run with the link). A link that cannot be
// handed over because it is not valid text is refused with exit 2. Without a link a launch runs as
// an independent instance.
LaunchDecision decideLaunch(const LaunchArguments &launch, bool otherInstanceRuns,
                            const std::function<ForwardResult(const std::string &)> &forward);

} // namespace quillmark::host::windows
