#pragma once

// What the microphone recorder needs from the system. The queries block (they may talk to the
// sound server), so the plug-in calls them on its worker thread.

#include <memory>
#include <string>
#include <vector>

#include "host/capture/audio_file_writer.h"
#include "host/capture/audio_stream_source.h"

namespace quillmark::plugins {

struct InputDevice {
    std::string id;
    std::string label;
};

class RecorderBackend {
public:
    virtual ~RecorderBackend();
    // Whether this program may record from the microphone.
    virtual bool hasPermission() = 0;
    // The microphones (inputs that are not a copy of an output).
    virtual std::vector<InputDevice> inputDevices() = 0;
    virtual bool aacSupported() = 0;
    virtual std::unique_ptr<capture::AudioStreamSource> createSource() = 0;
    virtual std::unique_ptr<capture::AudioFileWriter> createWriter() = 0;
};

std::unique_ptr<RecorderBackend> createPlatformRecorderBackend();

} // namespace quillmark::plugins
