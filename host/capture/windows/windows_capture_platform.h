#pragma once

// The capture engine on Windows: apps are the processes with a visible titled window; the
// microphone and the app's process tree are captured through WASAPI (process loopback), the
// file is written by Media Foundation.

#include "host/capture/capture_platform.h"

namespace quillmark::capture::windows_audio {

// The Media Foundation writer on a writer thread of its own (in COM and Media Foundation),
// behind a bounded queue: what the session and the microphone plug-in write through.
std::unique_ptr<AudioFileWriter> createCaptureFileWriter();

class WindowsCapturePlatform final : public CapturePlatform {
public:
    std::vector<AppSourceEntry> enumerateSources() override;
    std::optional<std::string> systemCheck() override;
    bool processAlive(std::uint32_t processId) override;
    EncoderAvailability aacEncoder() override;
    std::unique_ptr<AudioStreamSource> createStreamSource() override;
    std::unique_ptr<AudioFileWriter> createFileWriter() override;
};

} // namespace quillmark::capture::windows_audio
