#include "host/windows/single_instance.h"

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace quillmark::host::windows {

namespace {

// How long a second launch waits for the running window to answer. Its UI thread may be busy
// starting a capture for up to 12 s.
constexpr UINT kAnswerTimeoutMs = 15000;

struct HandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<BYTE> userOfProcess(HANDLE process) {
    HANDLE rawToken = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &rawToken)) return {};
    const UniqueHandle token(rawToken);
    DWORD size = 0;
    GetTokenInformation(rawToken, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> buffer(size);
    if (!GetTokenInformation(rawToken, TokenUser, buffer.data(), size, &size)) return {};
    const auto *user = reinterpret_cast<const TOKEN_USER *>(buffer.data());
    const DWORD length = GetLengthSid(user->User.Sid);
    const auto *sid = static_cast<const BYTE *>(user->User.Sid);
    return std::vector<BYTE>(sid, sid + length);
}

bool runsAsThisUser(DWORD processId) {
    static const std::vector<BYTE> self = userOfProcess(GetCurrentProcess());
    if (self.empty()) return false;
    const UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
    // A process we may not even query belongs to someone else.
    if (!process) return false;
    const std::vector<BYTE> other = userOfProcess(process.get());
    return !other.empty() && EqualSid(const_cast<BYTE *>(self.data()), const_cast<BYTE *>(other.data()));
}

constexpr const char *kMalformedLinkMessage =
    "Quillmark Recorder: the link is not valid text; it was not opened.\n";
constexpr const char *kBlockedLinkMessage =
    "Quillmark Recorder: the running window runs as administrator and Windows keeps links from "
    "reaching it; it was not opened.\n";
constexpr const char *kRefusedLinkMessage =
    "Quillmark Recorder: the running window refused the link (it may be too long); it was not "
    "opened.\n";

} // namespace

InstanceMutex::InstanceMutex(const std::wstring &name) {
    handle_ = CreateMutexW(nullptr, FALSE, name.c_str());
    otherInstanceRuns_ = handle_ != nullptr && GetLastError() == ERROR_ALREADY_EXISTS;
}

InstanceMutex::~InstanceMutex() {
    if (handle_ != nullptr) CloseHandle(handle_);
}

HWND findInstanceWindow(const InstanceNames &names) {
    // Another user in the same session could make a window with the same names; it must not
    // get the link, and it must not keep ours from being found either.
    HWND window = nullptr;
    while ((window = FindWindowExW(nullptr, window, names.windowClass.c_str(),
                                   names.windowTitle.c_str())) != nullptr) {
        DWORD processId = 0;
        if (GetWindowThreadProcessId(window, &processId) != 0 && runsAsThisUser(processId))
            return window;
    }
    return nullptr;
}

SendOutcome sendCopyData(HWND window, const COPYDATASTRUCT &data) {
    DWORD_PTR answer = FALSE;
    SetLastError(ERROR_SUCCESS);
    if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL,
                            kAnswerTimeoutMs, &answer) == 0)
        return {false, FALSE, GetLastError()};
    return {true, static_cast<LRESULT>(answer), ERROR_SUCCESS};
}

ForwardResult sendLink(HWND window, std::string_view link, const CopyDataSender &send) {
    if (link.size() + 1 > kMaxForwardedBytes) return ForwardResult::Refused;
    std::vector<char> bytes(link.begin(), link.end());
    bytes.push_back('\0');
    COPYDATASTRUCT data{};
    data.dwData = kForwardTag;
    data.cbData = static_cast<DWORD>(bytes.size());
    data.lpData = bytes.data();
    // This launch was started by the user (the browser's redirect): pass the right to come to
    // the front on to the running window.
    DWORD processId = 0;
    if (GetWindowThreadProcessId(window, &processId) != 0) AllowSetForegroundWindow(processId);
    const SendOutcome outcome = send(window, data);
    if (!outcome.answered) {
        // UIPI: the window belongs to an elevated process of this user. Opening its message
        // filter would let any program of the user's hand links to an administrator's process;
        // the user is told what to do instead.
        if (outcome.error == ERROR_ACCESS_DENIED) return ForwardResult::Blocked;
        return ForwardResult::Refused;
    }
    return outcome.answer != FALSE ? ForwardResult::Accepted : ForwardResult::Refused;
}

ForwardResult forwardLink(std::string_view link, const InstanceNames &names, int attempts,
                          std::chrono::milliseconds interval) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(interval);
        // The running instance may still be starting and have no window yet.
        if (HWND window = findInstanceWindow(names)) return sendLink(window, link);
    }
    return ForwardResult::NoWindow;
}

std::optional<std::string> readForwardedLink(ULONG_PTR tag, DWORD size, const void *data) {
    if (tag != kForwardTag || data == nullptr || size == 0 || size > kMaxForwardedBytes)
        return std::nullopt;
    const auto *bytes = static_cast<const char *>(data);
    if (bytes[size - 1] != '\0') return std::nullopt;
    std::string link(bytes, size - 1);
    if (link.find('\0') != std::string::npos || !isLink(link)) return std::nullopt;
    return link;
}

LinkReceiver::LinkReceiver(std::function<void(std::string)> onLink, HWND visibleWindow,
                           InstanceNames names)
    : onLink_(std::move(onLink)), visibleWindow_(visibleWindow), names_(std::move(names)) {}

LinkReceiver::~LinkReceiver() {
    stop();
}

bool LinkReceiver::start() {
    if (window_ != nullptr) return true;
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = &LinkReceiver::windowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = names_.windowClass.c_str();
    if (RegisterClassExW(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    // Never shown: the window the user sees belongs to the toolkit. It is a top-level window,
    // not a message-only one, because FindWindowW does not see message-only windows.
    window_ = CreateWindowExW(WS_EX_TOOLWINDOW, names_.windowClass.c_str(),
                              names_.windowTitle.c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, instance, this);
    return window_ != nullptr;
}

void LinkReceiver::stop() {
    if (window_ == nullptr) return;
    DestroyWindow(window_);
    window_ = nullptr;
}

LRESULT CALLBACK LinkReceiver::windowProcedure(HWND window, UINT message, WPARAM wparam,
                                               LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    } else if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
    } else if (message == WM_COPYDATA) {
        auto *receiver = reinterpret_cast<LinkReceiver *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        const auto *data = reinterpret_cast<const COPYDATASTRUCT *>(lparam);
        if (receiver == nullptr || data == nullptr) return FALSE;
        return receiver->receive(*data);
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT LinkReceiver::receive(const COPYDATASTRUCT &data) {
    std::optional<std::string> link = readForwardedLink(data.dwData, data.cbData, data.lpData);
    if (!link) return FALSE;
    if (onLink_) onLink_(std::move(*link));
    // A window still hidden before its first frame comes forward by itself once shown; a
    // maximised one stays maximised.
    if (visibleWindow_ != nullptr && IsWindowVisible(visibleWindow_)) {
        if (IsIconic(visibleWindow_)) ShowWindow(visibleWindow_, SW_RESTORE);
        SetForegroundWindow(visibleWindow_);
    }
    return TRUE;
}

void showNotice(const wchar_t *notice) {
    // No owner window: this launch has none. MB_SETFOREGROUND because the browser that started
    // it passed its right to come to the front on to it.
    MessageBoxW(nullptr, notice, L"Quillmark Recorder", MB_OK | MB_ICONWARNING | MB_SETFOREGROUND);
}

LaunchDecision decideLaunch(const LaunchArguments &launch, bool otherInstanceRuns,
                            const std::function<ForwardResult(const std::string &)> &forward) {
    if (!otherInstanceRuns) return {};
    if (!launch.link) {
        // A link meant for the running window that cannot be handed over is refused here, so
        // it never starts a second full instance beside the first.
        if (launch.malformedLink) return {false, 2, kMalformedLinkMessage};
        return {}; // without a link a second launch is an independent instance
    }
    switch (forward(*launch.link)) {
    case ForwardResult::Accepted:
        return {false, 0, nullptr};
    case ForwardResult::Refused:
        return {false, 2, kRefusedLinkMessage};
    case ForwardResult::Blocked:
        return {false, 2, kBlockedLinkMessage, kBlockedLinkNotice};
    case ForwardResult::NoWindow:
        break;
    }
    return {}; // no window took it: start normally, with the link as this instance's own
}

} // namespace quillmark::host::windows
