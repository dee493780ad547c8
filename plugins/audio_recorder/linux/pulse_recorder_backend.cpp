// On Linux there is no microphone permission to ask for: recording is allowed when the sound
// server answers.

#include "host/capture/linux/ffmpeg_aac_writer.h"
#include "host/capture/linux/pulse_capture_source.h"
#include "host/capture/linux/pulse_client.h"
#include "plugins/audio_recorder/recorder_backend.h"

namespace quillmark::plugins {

namespace {

using capture::linux_audio::PulseClient;

// Each query opens its own connection to the sound server and drops it on return; nothing is kept
// between calls.
class PulseRecorderBackend final : public RecorderBackend {
public:
    // Reports permission exactly when a connection succeeds.
    bool hasPermission() override { return PulseClient::connect() != nullptr; }

    std::vector<InputDevice> inputDevices() override {
        std::vector<InputDevice> devices;
        const std::unique_ptr<PulseClient> client = PulseClient::connect();
        // With no server, or no source list, the result is an empty list rather than an error.
        if (!client) return devices;
        const auto sources = client->sources();
        if (!sources) return devices;
        for (const capture::linux_audio::SourceInfo &source : *sources) {
            // Monitor sources are left out, so only real inputs are listed; the source name
            // becomes the id.
            if (!source.isMonitor) devices.push_back({source.name, source.description});
        }
        return devices;
    }

    bool aacSupported() override {
        return capture::linux_audio::FfmpegAacWriter::encoderAvailable();
    }

    // Each call returns a new source; the plug-in creates one for every recording and every level
    // check.
    std::unique_ptr<capture::AudioStreamSource> createSource() override {
        return std::make_unique<capture::linux_audio::PulseCaptureSource>();
    }

    std::unique_ptr<capture::AudioFileWriter> createWriter() override {
        return std::make_unique<capture::linux_audio::FfmpegAacWriter>();
    }
};

} // namespace

std::unique_ptr<RecorderBackend> createPlatformRecorderBackend() {
    return std::make_unique<PulseRecorderBackend>();
}

} // namespace quillmark::plugins
