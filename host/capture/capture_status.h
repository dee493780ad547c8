#pragma once

// Outcome codes of the capture engine. They follow the HRESULT layout (top bit set = failure),
// because the recorder channel reports a failed start as "0x…" text of such a code and the
// Windows build passes the system's own codes through unchanged. Other platforms map their
// errors into customer-defined facilities (bit 29 set), so the codes never collide with
// system ones.

#include <cstdint>
#include <string>

namespace quillmark::capture {

using StatusCode = std::uint32_t;

inline constexpr StatusCode kOk = 0;
inline constexpr StatusCode kErrorFail = 0x80004005;        // unspecified failure
inline constexpr StatusCode kErrorPointer = 0x80004003;     // a required object is missing
inline constexpr StatusCode kErrorAbort = 0x80004004;       // given up because a stop was requested
inline constexpr StatusCode kErrorOutOfMemory = 0x8007000E; // allocation failed
inline constexpr StatusCode kErrorInvalidArg = 0x80070057;  // unusable argument (an empty path)
inline constexpr StatusCode kErrorBusy = 0x800700AA;        // a capture is already running
inline constexpr StatusCode kErrorTimeout = 0x80070102;     // initialisation took too long
// The microphone delivers no audio: it never did after the start, or its stream is gone.
inline constexpr StatusCode kErrorMicrophoneLost = 0x8007048F; // ERROR_DEVICE_NOT_CONNECTED

// Facilities of the customer-defined codes: 0xA<facility:3 hex digits><code:4 hex digits>.
inline constexpr std::uint32_t kFacilityErrno = 0x001; // code = errno value
inline constexpr std::uint32_t kFacilitySoundServer =
    0x002; // code = the sound server's error number
inline constexpr std::uint32_t kFacilityEncoder =
    0x003; // code = encoder / muxer error (see the writer)

constexpr bool failed(StatusCode code) noexcept {
    return (code & 0x80000000u) != 0;
}

constexpr StatusCode customerStatus(std::uint32_t facility, std::uint32_t code) noexcept {
    return 0xA0000000u | ((facility & 0x7FFu) << 16) | (code & 0xFFFFu);
}

// The file's volume is full (or the user's quota used up), on either system.
constexpr bool isDiskFull(StatusCode code) noexcept {
    return code == customerStatus(kFacilityErrno, 28)     // ENOSPC
           || code == customerStatus(kFacilityErrno, 122) // EDQUOT
           || code == 0x80070070u                         // ERROR_DISK_FULL
           || code == 0x80070027u;                        // ERROR_HANDLE_DISK_FULL
}

// "0x" and the value in upper-case hexadecimal without leading zeros ("0x80070102", "0x0").
std::string formatStatus(StatusCode code);

} // namespace quillmark::capture
