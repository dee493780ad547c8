#pragma once

// The capturable apps: processes named after their top-most visible, uncloaked, titled
// top-level window. The rules are a pure function over what the window list showed, so tests
// can give it any list; enumerateWindowSources() gathers the facts from the system.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/capture/app_sources.h"

namespace quillmark::capture::windows_audio {

// What the system told about one top-level window. Gathering stops at the first fact that
// rules the window out, so later fields may be left at their defaults.
struct WindowFacts {
    bool visible = false;
    // DWM reports it cloaked (hidden on another virtual desktop, a suspended app's window).
    bool cloaked = false;
    std::wstring title;
    std::uint32_t processId = 0;
};

// One entry per process for `windows` given top-most first, never `ownProcessId`, sorted by
// title ignoring the case of ASCII letters (as the C library's _wcsicmp in the C locale).
// `imageFileName` is asked once per listed process. A title or file name that is not well
// formed UTF-16 becomes empty; the entry stays.
std::vector<AppSourceEntry>
sourcesFromWindows(const std::vector<WindowFacts> &windows, std::uint32_t ownProcessId,
                   const std::function<std::wstring(std::uint32_t)> &imageFileName);

// The last component of a path with either kind of slash; the whole text without one.
std::wstring fileNameOfPath(std::wstring_view path);

// The process's executable file name; empty when it cannot be opened or queried.
std::wstring processImageFileName(std::uint32_t processId);

// The top-level windows as EnumWindows gives them (top-most first).
std::vector<WindowFacts> topLevelWindows();

// sourcesFromWindows() over the system's windows, leaving out this process.
std::vector<AppSourceEntry> enumerateWindowSources();

} // namespace quillmark::capture::windows_audio
