/*
 * Checks how the list of app sources is built from windows. sourcesFromWindows turns window facts,
 * given top-most first, into one entry per other process, named by its top-most visible,
 * uncloaked, titled window and sorted by title ignoring case. fileNameOfPath cuts an image path
 * down to its file name. A live test starts probe processes, whose windows are created bottom to
 * top, and compares what the Windows platform enumerates.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <map>

#include "host/capture/windows/app_window_list.h"
#include "host/capture/windows/windows_capture_platform.h"
#include "host/windows/text_conversion.h"
#include "probe_process.h"

using namespace quillmark::capture;
using namespace quillmark::capture::windows_audio;

namespace {

// Stands for the calling process: its windows are left out of the list.
constexpr std::uint32_t kOwnProcess = 7;

// A visible, uncloaked window, the only kind that can name a process.
WindowFacts shown(std::uint32_t processId, std::wstring title) {
    return {true, false, std::move(title), processId};
}

} // namespace

TEST(AppWindowList, AppliesTheWindowRulesToTheFacts) {
    const std::vector<WindowFacts> windows = {
        {false, false, L"Hidden", 10},  // not visible
        {true, true, L"Cloaked", 11},   // cloaked
        shown(12, L""),                 // untitled
        shown(0, L"No process"),        // no process id
        shown(kOwnProcess, L"Our own"), // this process
        shown(13, L"Beta top"),         // 13's top-most qualifying window names it
        {false, false, L"Hidden 13", 13},
        shown(13, L"Beta lower"),
        shown(14, L"alpha"),            // before "Beta" ignoring case, after it by code unit
        shown(15, L"bad \xD800 title"), // unpaired surrogate: listed, name empty
        shown(16, L"_under"),           // '_' sorts before letters once they are lower case
    };
    // Counts image-name lookups per process: each listed process is looked up once, even 13 with
    // two titled windows, and the filtered ones never are.
    std::map<std::uint32_t, int> asked;
    const auto imageName = [&asked](std::uint32_t processId) {
        ++asked[processId];
        // 14 gets an empty image name, yet it stays listed with an empty image field.
        return processId == 14 ? std::wstring() : L"app" + std::to_wstring(processId) + L".exe";
    };

    const std::vector<AppSourceEntry> entries = sourcesFromWindows(windows, kOwnProcess, imageName);

    // Sorting lower-cases the titles: '_' (0x5F) comes before 'a' (0x61), and "alpha" before "bad"
    // and "beta top"; 15's title fails UTF-8 conversion, so it sorts by its UTF-16 text but shows
    // an empty name.
    const std::vector<AppSourceEntry> expected = {
        {16, "_under", "app16.exe"},
        {14, "alpha", ""},
        {15, "", "app15.exe"}, // sorted by its UTF-16 title, "bad …"
        {13, "Beta top", "app13.exe"},
    };
    EXPECT_EQ(entries, expected);
    EXPECT_EQ(asked, (std::map<std::uint32_t, int>{{13, 1}, {14, 1}, {15, 1}, {16, 1}}));
}

TEST(AppWindowList, FileNameOfPath) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"C:\\Program Files\\App\\app.exe", L"app.exe"},
        {L"C:/tools/mixed\\dir/tool.exe", L"tool.exe"},
        {L"plain.exe", L"plain.exe"},
        {L"C:\\folder\\", L""},
    };
    // A path that fails UTF-8 conversion shows as "?" in the failure message.
    for (const auto &[path, name] : cases)
        EXPECT_EQ(fileNameOfPath(path), name)
            << quillmark::host::windows::toUtf8(path).value_or("?");
}

// Real windows of three helper processes and of this one, through EnumWindows.
TEST(AppWindowList, ListsOtherProcessesByTheirTopMostTitledWindow) {
    // The probe creates its windows in order, each on top of the ones before.
    ReadyEvent readyA, readyB, readyC;
    // a's top window is "Beta front", created last; its untitled and hidden windows don't count. b
    // has only a hidden and an untitled window, so it must not be listed.
    ProbeProcess a({L"windows", readyA.name(), L"show:Zeta behind", L"hide:Hidden above", L"show:",
                    L"show:Beta front"});
    ProbeProcess b({L"windows", readyB.name(), L"hide:Only hidden", L"show:"});
    ProbeProcess c({L"windows", readyC.name(), L"show:alpha"});
    ASSERT_TRUE(readyA.wait(a));
    ASSERT_TRUE(readyB.wait(b));
    ASSERT_TRUE(readyC.wait(c));
    // A visible, titled window of this process, which enumeration must still leave out.
    const HWND own = CreateWindowExW(0, L"STATIC", L"Own window", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                     0, 0, 200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(own, nullptr);

    const std::vector<AppSourceEntry> all = WindowsCapturePlatform().enumerateSources();
    DestroyWindow(own);

    std::vector<AppSourceEntry> ours;
    for (const AppSourceEntry &entry : all) {
        EXPECT_NE(entry.processId, GetCurrentProcessId()) << entry.displayName;
        // Other windows on the desktop show up too, so only the probes' entries are compared.
        if (entry.processId == a.id() || entry.processId == b.id() || entry.processId == c.id())
            ours.push_back(entry);
    }
    const std::vector<AppSourceEntry> expected = {
        {c.id(), "alpha", "capture_windows_probe.exe"},
        {a.id(), "Beta front", "capture_windows_probe.exe"},
    };
    EXPECT_EQ(ours, expected);
}
