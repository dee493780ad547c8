#pragma once

// The capture engine on Linux: apps are the processes that own a playback stream on the sound
// server; capture and mixing through PulseAudio, files through FFmpeg.

#include "host/capture/capture_platform.h"

namespace quillmark::capture::linux_audio {

class LinuxCapturePlatform final : public CapturePlatform {
public:
    std::vector<AppSourceEntry> enumerateSources() override;
    std::optional<std::string> systemCheck() override;
    bool processAlive(std::uint32_t processId) override;
    EncoderAvailability aacEncoder() override;
    std::unique_ptr<AudioStreamSource> createStreamSource() override;
    std::unique_ptr<AudioFileWriter> createFileWriter() override;
    std::unique_ptr<AudioStreamSource> createWatchSource() override;
};

// The preflight's reason when no sound server answers.
std::string soundServerMissingReason();

} // namespace quillmark::capture::linux_audio
