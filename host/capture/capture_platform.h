#pragma once

// What the recorder channel needs from the operating system besides the two capture
// interfaces: the list of capturable apps, the preflight's system checks, and the factories
// for a session's stream source and file writer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/app_sources.h"
#include "host/capture/audio_file_writer.h"
#include "host/capture/audio_stream_source.h"
#include "host/capture/capture_status.h"

namespace quillmark::capture {

struct EncoderAvailability {
    // A failure here means the system could not be asked at all.
    StatusCode status = kOk;
    bool available = false;
};

class CapturePlatform {
public:
    virtual ~CapturePlatform();

    // One entry per process that can be captured, never this process; in no particular order.
    virtual std::vector<AppSourceEntry> enumerateSources() = 0;
    // The first preflight check: can this system capture app audio at all? The reason to show
    // when it cannot.
    virtual std::optional<std::string> systemCheck() = 0;
    // The process runs (has not exited).
    virtual bool processAlive(std::uint32_t processId) = 0;
    virtual EncoderAvailability aacEncoder() = 0;

    virtual std::unique_ptr<AudioStreamSource> createStreamSource() = 0;
    virtual std::unique_ptr<AudioFileWriter> createFileWriter() = 0;
    // A source for an AppAudioWatch; none where a take's new streams get an app's audio at once
    // without one.
    virtual std::unique_ptr<AudioStreamSource> createWatchSource() { return nullptr; }
};

} // namespace quillmark::capture
