/*
 * Lists the windowed apps that can serve as audio sources, one entry per process. topLevelWindows
 * gathers raw facts for every top-level window through an EnumWindows callback, and
 * sourcesFromWindows filters those facts, keeps one window per process, sorts by title and
 * converts the names to UTF-8. enumerateWindowSources joins the two, passing the current process
 * id and processImageFileName.
 */
#include "host/capture/windows/app_window_list.h"

#include <windows.h>

#include <dwmapi.h>

#include <algorithm>
#include <cwchar>
#include <unordered_map>

#include "host/windows/text_conversion.h"

namespace quillmark::capture::windows_audio {

// imageFileName runs once per kept process, not once per window.
std::vector<AppSourceEntry>
sourcesFromWindows(const std::vector<WindowFacts> &windows, std::uint32_t ownProcessId,
                   const std::function<std::wstring(std::uint32_t)> &imageFileName) {
    struct Found {
        std::uint32_t processId;
        std::wstring title;
        std::wstring executable;
    };
    std::unordered_map<std::uint32_t, Found> byProcess;
    for (const WindowFacts &window : windows) {
        if (!window.visible || window.cloaked || window.title.empty()) continue;
        if (window.processId == 0 || window.processId == ownProcessId) continue;
        // The first qualifying window is the top-most one; it names the process.
        if (byProcess.contains(window.processId)) continue;
        byProcess.emplace(window.processId,
                          Found{window.processId, window.title, imageFileName(window.processId)});
    }

    std::vector<Found> found;
    found.reserve(byProcess.size());
    for (auto &[processId, entry] : byProcess)
        found.push_back(std::move(entry));
    // Unordered map order is unspecified, so sorting by title case-insensitively gives a stable
    // listing; entries with equal titles have no guaranteed order.
    std::sort(found.begin(), found.end(), [](const Found &a, const Found &b) {
        return _wcsicmp(a.title.c_str(), b.title.c_str()) < 0;
    });

    std::vector<AppSourceEntry> entries;
    entries.reserve(found.size());
    for (const Found &entry : found) {
        // A name that is not valid text is left empty rather than guessed at.
        entries.push_back({entry.processId,
                           host::windows::toUtf8(entry.title).value_or(std::string()),
                           host::windows::toUtf8(entry.executable).value_or(std::string())});
    }
    return entries;
}

// Keeps the text after the last backslash or slash; "C:\Apps\tool.exe" gives "tool.exe", and a
// path without a separator comes back whole.
std::wstring fileNameOfPath(std::wstring_view path) {
    const std::size_t slash = path.find_last_of(L"\\/");
    return std::wstring(slash == std::wstring_view::npos ? path : path.substr(slash + 1));
}

// Yields an empty name when the process cannot be opened or the query fails, for example with
// paths longer than MAX_PATH; the handle is closed either way.
std::wstring processImageFileName(std::uint32_t processId) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return {};
    wchar_t path[MAX_PATH] = {};
    DWORD length = MAX_PATH;
    const bool queried = QueryFullProcessImageNameW(process, 0, path, &length) != FALSE;
    CloseHandle(process);
    return queried ? fileNameOfPath(std::wstring_view(path, length)) : std::wstring();
}

namespace {

// An entry is appended before any check, so a skipped window still leaves one holding only the
// fields read so far; sourcesFromWindows filters those out. Returning TRUE keeps the enumeration
// going.
BOOL CALLBACK collectWindow(HWND window, LPARAM context) {
    auto &windows = *reinterpret_cast<std::vector<WindowFacts> *>(context);
    WindowFacts &facts = windows.emplace_back();
    facts.visible = IsWindowVisible(window) != FALSE;
    if (!facts.visible) return TRUE;
    // Where DWM cannot answer (no composition), the window counts as not cloaked.
    DWORD cloaked = 0;
    facts.cloaked =
        SUCCEEDED(DwmGetWindowAttribute(window, DWMWA_CLOAKED, &cloaked, sizeof cloaked)) &&
        cloaked != 0;
    if (facts.cloaked) return TRUE;
    const int length = GetWindowTextLengthW(window);
    if (length <= 0) return TRUE;
    // One extra character leaves room for the terminating null that GetWindowTextW writes.
    std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(window, title.data(), length + 1);
    // The title may have changed in between; what was copied is what it says now.
    title.resize(static_cast<std::size_t>(std::clamp(copied, 0, length)));
    facts.title = std::move(title);
    if (facts.title.empty()) return TRUE;
    DWORD processId = 0;
    GetWindowThreadProcessId(window, &processId);
    facts.processId = processId;
    return TRUE;
}

} // namespace

// The vector's address reaches the callback as the LPARAM and is used only during the EnumWindows
// call.
std::vector<WindowFacts> topLevelWindows() {
    std::vector<WindowFacts> windows;
    EnumWindows(&collectWindow, reinterpret_cast<LPARAM>(&windows));
    return windows;
}

std::vector<AppSourceEntry> enumerateWindowSources() {
    return sourcesFromWindows(topLevelWindows(), GetCurrentProcessId(), &processImageFileName);
}

} // namespace quillmark::capture::windows_audio
