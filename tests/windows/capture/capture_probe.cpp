// A second process for the capture platform's tests:
//   windows <ready event> <window>...
//       creates one top-level window per argument, in order, each on top of the ones before
//       ("show:<title>" or "hide:<title>"; an empty title leaves the window untitled), sets
//       the named event and keeps the windows until it is ended;
//   system-check
//       prints the preflight's version answer ("ready" or the reason) for the Windows version
//       this process sees;
//   wait
//       waits until it is ended.

#include <windows.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "host/capture/windows/system_checks.h"

namespace {

int showWindows(int count, wchar_t **arguments, const wchar_t *readyEvent) {
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"QuillmarkCaptureProbe";
    if (RegisterClassW(&windowClass) == 0) return 2;
    for (int i = 0; i < count; ++i) {
        const std::wstring_view argument = arguments[i];
        const bool visible = argument.starts_with(L"show:");
        if (!visible && !argument.starts_with(L"hide:")) return 2;
        const std::wstring title(argument.substr(5));
        const HWND window =
            CreateWindowExW(0, windowClass.lpszClassName, title.c_str(),
                            WS_OVERLAPPEDWINDOW | (visible ? WS_VISIBLE : 0), 0, 0, 200, 100,
                            nullptr, nullptr, windowClass.hInstance, nullptr);
        if (window == nullptr) return 3;
        SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    }
    const HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE, readyEvent);
    if (ready == nullptr || !SetEvent(ready)) return 4;
    CloseHandle(ready);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0)
        DispatchMessageW(&message);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t **argv) {
    using namespace quillmark::capture::windows_audio;
    if (argc < 2) return 2;
    const std::wstring_view command = argv[1];
    if (command == L"windows" && argc >= 3) return showWindows(argc - 3, argv + 3, argv[2]);
    if (command == L"system-check") {
        const auto reason = systemCheckReason(queryOsVersion());
        std::fputs(reason ? reason->c_str() : "ready", stdout);
        return 0;
    }
    if (command == L"wait") {
        Sleep(INFINITE);
        return 0;
    }
    return 2;
}
