#include <gtest/gtest.h>

#include <windows.h>

#include <mfapi.h>

#include <optional>
#include <thread>

#include "host/capture/windows/media_foundation_scope.h"
#include "host/capture/windows/system_checks.h"
#include "host/capture/windows/windows_capture_platform.h"
#include "probe_process.h"

using namespace quillmark::capture;
using namespace quillmark::capture::windows_audio;

namespace {

const std::string kVersionReason =
    "Mic + app audio capture requires Windows 10 build 20348 or newer.";

// The build number the system reports to processes started from now on, set in this test
// run's own wine prefix and put back afterwards. Wine reads it when a process starts.
class ReportedBuild {
public:
    ReportedBuild() {
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      KEY_QUERY_VALUE | KEY_SET_VALUE, &key_);
        for (Saved &value : saved_) {
            wchar_t text[64] = {};
            DWORD size = sizeof text - sizeof(wchar_t);
            if (key_ != nullptr && RegQueryValueExW(key_, value.name, nullptr, nullptr,
                                                    reinterpret_cast<BYTE *>(text), &size) == 0) {
                value.text = text;
            }
        }
    }
    ~ReportedBuild() {
        if (key_ == nullptr) return;
        for (const Saved &value : saved_) {
            if (value.text) {
                write(value.name, *value.text);
            } else {
                RegDeleteValueW(key_, value.name);
            }
        }
        RegCloseKey(key_);
    }
    bool set(unsigned long build) {
        const std::wstring text = std::to_wstring(build);
        return key_ != nullptr && write(L"CurrentBuild", text) &&
               write(L"CurrentBuildNumber", text);
    }

private:
    bool write(const wchar_t *name, const std::wstring &text) {
        return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text.c_str()),
                              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == 0;
    }
    struct Saved {
        const wchar_t *name;
        std::optional<std::wstring> text;
    };
    HKEY key_ = nullptr;
    Saved saved_[2] = {{L"CurrentBuild", {}}, {L"CurrentBuildNumber", {}}};
};

// What COM says about the calling thread: S_OK when it had not entered COM (it has now, and
// is left again), S_FALSE when it was in the multithreaded apartment already,
// RPC_E_CHANGED_MODE when it is in a single-threaded one.
HRESULT probeApartment() {
    const HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(result)) CoUninitialize();
    return result;
}

// Media Foundation hands out work queues only while it is started.
bool mediaFoundationRuns() {
    DWORD queue = 0;
    if (FAILED(MFAllocateWorkQueue(&queue))) return false;
    MFUnlockWorkQueue(queue);
    return true;
}

} // namespace

TEST(SystemChecks, VersionDecision) {
    const struct {
        std::optional<OsVersion> version;
        bool ready;
    } cases[] = {
        {std::nullopt, false}, // RtlGetVersion missing or failing
        {OsVersion{6, 3, 9600}, false},
        {OsVersion{10, 0, 19045}, false},
        {OsVersion{10, 0, 20347}, false},
        {OsVersion{10, 0, 20348}, true},
        {OsVersion{10, 0, 26100}, true},
        {OsVersion{11, 0, 0}, true},
    };
    for (const auto &entry : cases) {
        const std::optional<std::string> reason = systemCheckReason(entry.version);
        const unsigned long build = entry.version ? entry.version->build : 0;
        if (entry.ready) {
            EXPECT_EQ(reason, std::nullopt) << build;
        } else {
            EXPECT_EQ(reason, kVersionReason) << build;
        }
    }
}

// RtlGetVersion for real: each probe process sees the build number the prefix reports.
TEST(SystemChecks, SystemCheckFollowsTheReportedBuild) {
    ReportedBuild reported;
    for (const auto &[build, answer] :
         {std::pair{20347ul, kVersionReason}, std::pair{20348ul, std::string("ready")},
          std::pair{22631ul, std::string("ready")}}) {
        ASSERT_TRUE(reported.set(build));
        ProbeProcess probe({L"system-check"}, true);
        ASSERT_TRUE(probe.started());
        EXPECT_EQ(probe.output(), answer) << build;
    }
}

TEST(SystemChecks, ProcessAlive) {
    WindowsCapturePlatform platform;
    ProbeProcess probe({L"wait"});
    ASSERT_TRUE(probe.started());
    EXPECT_TRUE(platform.processAlive(probe.id()));
    // Ended, its id still held by our handle: the exit code tells.
    probe.end();
    EXPECT_FALSE(platform.processAlive(probe.id()));
    // Ended and gone: it cannot be opened.
    probe.release();
    EXPECT_FALSE(platform.processAlive(probe.id()));
    EXPECT_FALSE(platform.processAlive(0));
}

// Under wine Media Foundation has no AAC encoder; the question itself must succeed and leave
// COM as it found it, on a fresh thread and on a single-threaded apartment alike.
TEST(SystemChecks, EncoderQueryLeavesComAsItWas) {
    std::thread([] {
        const EncoderAvailability encoder = WindowsCapturePlatform().aacEncoder();
        EXPECT_EQ(encoder.status, kOk);
        EXPECT_EQ(probeApartment(), S_OK);
        EXPECT_FALSE(mediaFoundationRuns());
    }).join();
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        EXPECT_EQ(WindowsCapturePlatform().aacEncoder().status, kOk);
        EXPECT_EQ(probeApartment(), RPC_E_CHANGED_MODE);
        CoUninitialize();
        EXPECT_EQ(probeApartment(), S_OK);
    }).join();
}

TEST(SystemChecks, CaptureThreadScopeEntersAndLeaves) {
    std::thread([] {
        MediaFoundationScope scope;
        ASSERT_EQ(scope.enter(), kOk);
        EXPECT_EQ(probeApartment(), S_FALSE);
        EXPECT_TRUE(mediaFoundationRuns());
        scope.leave();
        EXPECT_EQ(probeApartment(), S_OK);
        EXPECT_FALSE(mediaFoundationRuns());
        scope.leave(); // a second time: nothing left to undo
        EXPECT_EQ(probeApartment(), S_OK);
    }).join();
    std::thread([] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        MediaFoundationScope scope;
        ASSERT_EQ(scope.enter(), kOk);
        EXPECT_TRUE(mediaFoundationRuns());
        scope.leave();
        // Still in its own apartment: the scope did not uninitialise what it had not entered.
        EXPECT_EQ(probeApartment(), RPC_E_CHANGED_MODE);
        CoUninitialize();
    }).join();
}
