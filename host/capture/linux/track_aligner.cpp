/*
 * Lines up one microphone track with the sum of any number of app streams on a shared frame count,
 * then hands both on. Each app stream has a cursor, the frame where its next samples land. App
 * samples add into a 32-bit running sum that starts at frame appBase_, while microphone samples
 * wait in mic_ from frame micReleased_. release hands on the microphone only as far as the slowest
 * cursor, but never lets it wait more than maxLag_ frames.
 */
#include "host/capture/linux/track_aligner.h"

#include <algorithm>

namespace quillmark::capture::linux_audio {

TrackAligner::TrackAligner(unsigned channels, std::uint64_t maxLagFrames, bool appTrack)
    : channels_(channels), maxLag_(maxLagFrames), appTrack_(appTrack) {}

void TrackAligner::reset() {
    mic_.clear();
    micHead_ = micReleased_ = 0;
    appSum_.clear();
    appBase_ = 0;
    for (auto &[id, cursor] : cursors_)
        cursor = 0;
}

std::uint32_t TrackAligner::addAppStream() {
    const std::uint32_t id = nextId_++;
    // A new stream starts at the furthest frame the microphone or any app has reached, so its
    // audio lands after what is already summed rather than over it.
    cursors_[id] = std::max(micHead_, appHead());
    return id;
}

void TrackAligner::removeAppStream(std::uint32_t id) {
    cursors_.erase(id);
}

void TrackAligner::addMic(std::span<const std::int16_t> samples) {
    // Trailing samples that do not fill a whole frame are dropped: with 2 channels, 5 samples make
    // 2 frames.
    const std::size_t frames = samples.size() / channels_;
    mic_.insert(mic_.end(), samples.begin(),
                samples.begin() + static_cast<std::ptrdiff_t>(frames * channels_));
    micHead_ += frames;
}

void TrackAligner::addApp(std::uint32_t id, std::span<const std::int16_t> samples) {
    const auto found = cursors_.find(id);
    if (found == cursors_.end()) return;
    std::uint64_t &cursor = found->second;
    // A cursor that release has already passed moves up to appBase_; otherwise its offset into
    // appSum_ would fall before the sum's start.
    cursor = std::max(cursor, appBase_);
    const std::size_t frames = samples.size() / channels_;
    const std::size_t count = frames * channels_;
    const std::size_t offset = static_cast<std::size_t>(cursor - appBase_) * channels_;
    if (appSum_.size() < offset + count) appSum_.resize(offset + count, 0);
    for (std::size_t i = 0; i < count; ++i)
        appSum_[offset + i] += samples[i];
    cursor += frames;
}

std::uint64_t TrackAligner::appHead() const {
    std::uint64_t head = appBase_ + appSum_.size() / channels_;
    for (const auto &[id, cursor] : cursors_)
        head = std::max(head, cursor);
    return head;
}

void TrackAligner::release(SampleBuffer &mic, SampleBuffer &app, bool last) {
    std::uint64_t micEnd = micHead_;
    if (!last) {
        // Each cursor is pulled up to at most maxLag_ frames behind the microphone. With micHead_
        // 10000 and maxLag_ 2000, a cursor at 7000 moves to 8000 and the microphone goes out up to
        // 8000. With no streams, micEnd stays micHead_.
        const std::uint64_t floor = micHead_ > maxLag_ ? micHead_ - maxLag_ : 0;
        for (auto &[id, cursor] : cursors_) {
            cursor = std::max(cursor, floor);
            micEnd = std::min(micEnd, cursor);
        }
    }
    micEnd = std::max(micEnd, micReleased_);
    const std::size_t micSamples = static_cast<std::size_t>(micEnd - micReleased_) * channels_;
    mic.append(std::span<const std::int16_t>(mic_).first(micSamples));
    mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(micSamples));
    micReleased_ = micEnd;
    if (!appTrack_) return;

    const std::uint64_t head = appHead();
    const std::uint64_t appEnd =
        last ? std::max(micEnd, head) : std::max(micEnd, head > maxLag_ ? head - maxLag_ : 0);
    if (appEnd <= appBase_) return;
    const std::size_t count = static_cast<std::size_t>(appEnd - appBase_) * channels_;
    std::vector<std::int16_t> samples(count, 0);
    const std::size_t available = std::min(count, appSum_.size());
    for (std::size_t i = 0; i < available; ++i) {
        samples[i] = static_cast<std::int16_t>(std::clamp<std::int32_t>(appSum_[i], -32768, 32767));
    }
    app.append(samples);
    appSum_.erase(appSum_.begin(), appSum_.begin() + static_cast<std::ptrdiff_t>(available));
    appBase_ = appEnd;
}

} // namespace quillmark::capture::linux_audio
