#pragma once

// Lines up the microphone and the app streams on one timeline (frames since the start), so
// the mixer gets both in step. Streams arrive in packets of their own sizes and at their own
// moments; handing on whatever has arrived would count an app packet that is a few
// milliseconds late as silence and put it later, leaving a gap in the app track on every
// late packet. So the microphone is handed on only as far as every live app stream has
// reached, unless a stream lags by more than `maxLagFrames` (a stalled or paused app):
// its gap then becomes silence. The app track is the sum of its streams.

#include <cstdint>
#include <map>
#include <span>
#include <vector>

#include "host/capture/sample_buffer.h"

namespace quillmark::capture::linux_audio {

class TrackAligner {
public:
    // Without `appTrack` only the microphone is handed on.
    TrackAligner(unsigned channels, std::uint64_t maxLagFrames, bool appTrack);

    // Back to frame 0 with nothing pending; the app streams stay.
    void reset();
    // A stream that joins now starts at the current position.
    std::uint32_t addAppStream();
    void removeAppStream(std::uint32_t id);

    void addMic(std::span<const std::int16_t> samples);
    void addApp(std::uint32_t id, std::span<const std::int16_t> samples);

    // Appends what is complete to the mixer's buffers. The app track is handed on alongside
    // the microphone (silence where no app played), and on its own as far as it runs ahead
    // of a microphone that has stopped delivering. `last` hands on everything.
    void release(SampleBuffer &mic, SampleBuffer &app, bool last);

    std::uint64_t micFrames() const noexcept { return micHead_; }

private:
    std::uint64_t appHead() const;

    unsigned channels_;
    std::uint64_t maxLag_;
    bool appTrack_;
    std::vector<std::int16_t> mic_; // frames micReleased_ .. micHead_
    std::uint64_t micHead_ = 0;
    std::uint64_t micReleased_ = 0;
    std::vector<std::int32_t> appSum_; // frames appBase_ onwards
    std::uint64_t appBase_ = 0;
    std::map<std::uint32_t, std::uint64_t> cursors_;
    std::uint32_t nextId_ = 0;
};

} // namespace quillmark::capture::linux_audio
