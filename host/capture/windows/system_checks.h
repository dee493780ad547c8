#pragma once

// The preflight's questions to the system: is the Windows version new enough for process
// loopback, does a process still run, is there an AAC encoder.

#include <cstdint>
#include <optional>
#include <string>

#include "host/capture/capture_platform.h"

namespace quillmark::capture::windows_audio {

struct OsVersion {
    unsigned long major = 0;
    unsigned long minor = 0;
    unsigned long build = 0;
};

// Process loopback came with Windows 10 build 20348.
inline constexpr unsigned long kProcessLoopbackBuild = 20348;

// RtlGetVersion's answer (which, unlike GetVersionEx, is not shimmed to an older version);
// none when it is missing or fails.
std::optional<OsVersion> queryOsVersion();

// Why app audio cannot be captured on `version` (none: unknown); none when it can.
std::optional<std::string> systemCheckReason(const std::optional<OsVersion> &version);

bool processAlive(std::uint32_t processId);

// Asks Media Foundation for an AAC encoder, starting COM and Media Foundation on the calling
// thread for the question.
EncoderAvailability aacEncoderAvailability();

} // namespace quillmark::capture::windows_audio
