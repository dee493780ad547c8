/*
 * Answers the preflight's questions by asking the system directly. The OS version comes from
 * ntdll's RtlGetVersion, looked up at run time. Process liveness comes from the process's exit
 * code. The AAC encoder is looked for through MFTEnumEx, inside a MediaFoundationScope that is
 * left before returning.
 */
#include "host/capture/windows/system_checks.h"

#include <windows.h>

#include <mfapi.h>
#include <mfidl.h>
#include <mftransform.h>

#include "host/capture/capture_log.h"
#include "host/capture/capture_texts.h"
#include "host/capture/windows/media_foundation_scope.h"
#include "host/capture/windows/windows_status.h"

namespace quillmark::capture::windows_audio {

std::optional<OsVersion> queryOsVersion() {
    using RtlGetVersionFunction = LONG(WINAPI *)(PRTL_OSVERSIONINFOW);
    // ntdll is loaded into every process; GetModuleHandleW adds no reference, so nothing is freed.
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return std::nullopt;
    const auto rtlGetVersion = reinterpret_cast<RtlGetVersionFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlGetVersion")));
    if (rtlGetVersion == nullptr) return std::nullopt;
    RTL_OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    static_assert(sizeof info == 276);
    // A non-zero NTSTATUS is a failure.
    if (rtlGetVersion(&info) != 0) return std::nullopt;
    return OsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

std::optional<std::string> systemCheckReason(const std::optional<OsVersion> &version) {
    // 10.0.19045 gets a reason and 10.0.22631 gets none; any later major version passes, and an
    // unknown version gets the reason.
    if (version && (version->major > 10 ||
                    (version->major == 10 && version->build >= kProcessLoopbackBuild))) {
        return std::nullopt;
    }
    return "Mic + app audio capture requires " + std::string(kPlatformName) + " 10 build " +
           std::to_string(kProcessLoopbackBuild) + " or newer.";
}

bool processAlive(std::uint32_t processId) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    // No handle, because the process is gone or may not be opened, reads as not running.
    if (process == nullptr) return false;
    DWORD exitCode = 0;
    const bool running =
        GetExitCodeProcess(process, &exitCode) != FALSE && exitCode == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

EncoderAvailability aacEncoderAvailability() {
    MediaFoundationScope scope;
    const StatusCode entered = scope.enter();
    if (failed(entered)) return {entered, false};

    constexpr UINT32 kFlags = MFT_ENUM_FLAG_SYNCMFT | MFT_ENUM_FLAG_ASYNCMFT |
                              MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_LOCALMFT |
                              MFT_ENUM_FLAG_TRANSCODE_ONLY | MFT_ENUM_FLAG_SORTANDFILTER;
    static_assert(kFlags == 0x77);
    MFT_REGISTER_TYPE_INFO output{MFMediaType_Audio, MFAudioFormat_AAC};
    IMFActivate **activates = nullptr;
    UINT32 count = 0;
    const HRESULT enumerated =
        MFTEnumEx(MFT_CATEGORY_AUDIO_ENCODER, kFlags, nullptr, &output, &activates, &count);
    // Every activate is released and the array freed whatever the count, because only the count is
    // needed.
    if (activates != nullptr) {
        for (UINT32 i = 0; i < count; ++i) {
            if (activates[i] != nullptr) activates[i]->Release();
        }
        CoTaskMemFree(activates);
    }
    // Left before both returns, so a failed enumeration also shuts down Media Foundation and COM.
    scope.leave();
    if (FAILED(enumerated)) {
        logWarning("MFTEnumEx failed:", formatStatus(statusFromHresult(enumerated)));
        return {statusFromHresult(enumerated), false};
    }
    return {kOk, count > 0};
}

} // namespace quillmark::capture::windows_audio
