// A stand-in for the host executable in the tests: it starts like the host does, in one of the
// roles below, chosen by environment variables so that its command line is what a user's launch
// would carry.
//
//   QM_PROBE_ROLE=first   the running instance: takes the mutex, sets the event QM_PROBE_READY,
//                         waits QM_PROBE_DELAY_MS, then opens a minimised "main" window and the
//                         link receiver; writes the first link it takes to QM_PROBE_OUT and exits:
//                         0 (the main window was restored), 4 (it was not), 3 (no link in time).
//   QM_PROBE_ROLE=launch  a launch: the host's start decision. Exits with the decision's code, or
//                         10 when it would run as the first instance, 11 beside another one.
//   QM_PROBE_ROLE=restart restarts itself with QM_PROBE_LINK through restartApplication, the new
//                         process in the role "echo"; exits 0 when that started.
//   QM_PROBE_ROLE=echo    writes its module path and its arguments, each ending in a zero byte,
//                         to QM_PROBE_OUT, then sets the event QM_PROBE_READY.
// QM_PROBE_NAME makes the mutex and window names of one test its own.

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>

#include "host/windows/command_line.h"
#include "host/windows/shell.h"
#include "host/windows/single_instance.h"
#include "probe_names.h"

using namespace quillmark::host::windows;

namespace {

constexpr DWORD kFirstInstanceTimeoutMs = 10000;

std::wstring variable(const wchar_t *name) {
    std::wstring value(32768, L'\0');
    const DWORD length = GetEnvironmentVariableW(name, value.data(), DWORD(value.size()));
    value.resize(length < value.size() ? length : 0);
    return value;
}

void signal(const std::wstring &eventName) {
    if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, eventName.c_str())) {
        SetEvent(event);
        CloseHandle(event);
    }
}

bool writeFile(const std::wstring &path, const std::string &bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, bytes.data(), DWORD(bytes.size()), &written, nullptr) &&
                    written == bytes.size();
    CloseHandle(file);
    return ok;
}

int runFirst(const InstanceNames &names) {
    const InstanceMutex mutex(names.mutex);
    signal(variable(L"QM_PROBE_READY"));
    // A host that is still starting has no window yet.
    if (const std::wstring delay = variable(L"QM_PROBE_DELAY_MS"); !delay.empty())
        Sleep(DWORD(std::stoul(delay)));

    HWND visible = CreateWindowExW(0, L"STATIC", L"probe main window", WS_OVERLAPPEDWINDOW, 0, 0,
                                   200, 100, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ShowWindow(visible, SW_SHOWMINIMIZED);
    std::optional<std::string> received;
    LinkReceiver receiver([&](std::string link) { received = std::move(link); }, visible, names);
    if (!receiver.start()) return 5;

    const ULONGLONG deadline = GetTickCount64() + kFirstInstanceTimeoutMs;
    while (!received) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return 3;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, DWORD(deadline - now), QS_ALLINPUT);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }
    if (!writeFile(variable(L"QM_PROBE_OUT"), *received)) return 6;
    return IsIconic(visible) ? 4 : 0;
}

int runLaunch(const InstanceNames &names) {
    const LaunchArguments launch = readLaunchArguments(GetCommandLineW());
    const InstanceMutex mutex(names.mutex);
    const LaunchDecision decision =
        decideLaunch(launch, mutex.otherInstanceRuns(),
                     [&](const std::string &link) { return forwardLink(link, names); });
    if (decision.message != nullptr) std::fputs(decision.message, stderr);
    if (decision.notice != nullptr) showNotice(decision.notice);
    if (!decision.run) return decision.exitCode;
    return mutex.otherInstanceRuns() ? 11 : 10;
}

int runRestart() {
    SetEnvironmentVariableW(L"QM_PROBE_ROLE", L"echo");
    const std::optional<std::string> link = toUtf8(variable(L"QM_PROBE_LINK"));
    return restartApplication(link) == RestartResult::Started ? 0 : 1;
}

int runEcho() {
    const LaunchArguments launch = readLaunchArguments(GetCommandLineW());
    std::string out = toUtf8(modulePath().value_or(L"")).value_or("");
    out.push_back('\0');
    for (const std::string &argument : launch.arguments) {
        out += argument;
        out.push_back('\0');
    }
    const bool written = writeFile(variable(L"QM_PROBE_OUT"), out);
    signal(variable(L"QM_PROBE_READY"));
    return written ? 0 : 6;
}

} // namespace

int main() {
    const std::wstring role = variable(L"QM_PROBE_ROLE");
    const InstanceNames names = probeNames(variable(L"QM_PROBE_NAME"));
    if (role == L"first") return runFirst(names);
    if (role == L"launch") return runLaunch(names);
    if (role == L"restart") return runRestart();
    if (role == L"echo") return runEcho();
    std::fputs("host_probe: set QM_PROBE_ROLE\n", stderr);
    return 64;
}
