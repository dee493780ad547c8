#include "host/capture/track_aligner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace quillmark::capture {

namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

} // namespace

TrackAligner::TrackAligner(unsigned channels, std::uint32_t sampleRate, bool appTrack)
    : TrackAligner(channels, sampleRate, appTrack, Tuning{}) {}

TrackAligner::TrackAligner(unsigned channels, std::uint32_t sampleRate, bool appTrack,
                           Tuning tuning)
    : channels_(channels), rate_(sampleRate), appTrack_(appTrack), tuning_(tuning) {}

bool TrackAligner::Settling::measure(std::int64_t timeUs, std::int64_t arrivedUs,
                                     std::int64_t position, std::size_t chunkFrames,
                                     std::uint32_t rate, const Tuning &tuning) {
    if (!firstArrivedUs) firstArrivedUs = arrivedUs;
    zeroUs = timeUs - position * kMicrosPerSecond / rate;
    if (!settled && frames * kMicrosPerSecond / rate >= tuning.settleUs / 2) {
        if (!meanBaseUs) meanBaseUs = *zeroUs;
        meanSumUs += *zeroUs - *meanBaseUs;
        ++meanCount;
    }
    frames += static_cast<std::int64_t>(chunkFrames);
    if (!settled) {
        settled = frames * kMicrosPerSecond / rate >= tuning.settleUs ||
                  arrivedUs - *firstArrivedUs >= tuning.settleUs;
    }
    return settled;
}

std::int64_t TrackAligner::framesIn(std::int64_t us) const {
    // Rounded to the nearest frame, also for negative spans.
    const std::int64_t scaled = us * static_cast<std::int64_t>(rate_);
    return scaled >= 0 ? (scaled + kMicrosPerSecond / 2) / kMicrosPerSecond
                       : -((-scaled + kMicrosPerSecond / 2) / kMicrosPerSecond);
}

std::int64_t TrackAligner::frameAt(std::int64_t timeUs) const {
    return anchorFrame_ + framesIn(timeUs - anchorUs_);
}

void TrackAligner::reset(std::int64_t startUs) {
    startUs_ = startUs;
    anchorFrame_ = 0;
    anchorUs_ = startUs;
    micDisagreeSinceUs_.reset();
    micSettling_ = Settling{};
    micHeard_ = false;
    lastMicUs_ = startUs;
    mic_.clear();
    micHead_ = released_ = 0;
    appSum_.clear();
    for (auto &[id, stream] : streams_)
        stream = Stream{};
    cuts_.clear();
}

std::uint32_t TrackAligner::addAppStream() {
    const std::uint32_t id = nextId_++;
    streams_[id] = Stream{};
    return id;
}

void TrackAligner::removeAppStream(std::uint32_t id) {
    // What it delivered before it ended still counts, placed by its newest timing.
    if (const auto found = streams_.find(id); found != streams_.end()) placePending(found->second);
    streams_.erase(id);
}

bool TrackAligner::persists(std::optional<std::int64_t> &since, std::int64_t offsetFrames,
                            std::int64_t timeUs) const {
    if (std::abs(offsetFrames) <= framesIn(tuning_.toleranceUs)) {
        since.reset();
        return false;
    }
    // A jump this large is a stall, never noise in the measurements.
    if (std::abs(offsetFrames) > framesIn(tuning_.maxLagUs)) {
        since.reset();
        return true;
    }
    if (!since) since = timeUs;
    if (timeUs - *since < tuning_.persistUs) return false;
    since.reset();
    return true;
}

void TrackAligner::appendMic(std::span<const std::int16_t> samples) {
    mic_.insert(mic_.end(), samples.begin(), samples.end());
    micHead_ += samples.size() / channels_;
}

void TrackAligner::appendMicSilence(std::int64_t frames) {
    if (frames <= 0) return;
    mic_.resize(mic_.size() + static_cast<std::size_t>(frames) * channels_, 0);
    micHead_ += static_cast<std::uint64_t>(frames);
}

void TrackAligner::addMic(std::span<const std::int16_t> samples, std::int64_t timeUs,
                          std::int64_t arrivedUs) {
    std::size_t frames = samples.size() / channels_;
    samples = samples.first(frames * channels_);
    const auto head = [this] { return static_cast<std::int64_t>(micHead_); };
    if (!micHeard_) {
        // The first chunk lands where its arrival says (the stream's timing is far off this
        // early); what was heard before the start, or where silence already stands for a
        // microphone that said nothing for long, is left out.
        const std::int64_t at = wallFrame(arrivedUs);
        const std::int64_t skip = std::min<std::int64_t>(static_cast<std::int64_t>(frames),
                                                         std::max<std::int64_t>(0, head() - at));
        samples = samples.subspan(static_cast<std::size_t>(skip) * channels_);
        frames -= static_cast<std::size_t>(skip);
        if (frames == 0) return;
        timeUs += skip * kMicrosPerSecond / rate_;
        arrivedUs += skip * kMicrosPerSecond / rate_;
        appendMicSilence(at + skip - head());
        micHeard_ = true;
    } else if (!micSettling_.settled) {
        // Until its timing settles the microphone runs on frame by frame from where its first
        // chunk landed (the server's jumps in its timing then lose no audio); only a stall, by
        // arrival, becomes silence.
        const std::int64_t behind = wallFrame(arrivedUs) - head();
        if (behind > framesIn(tuning_.micGapUs)) appendMicSilence(behind);
    }
    if (frames == 0) return;
    const std::int64_t chunkUs = static_cast<std::int64_t>(frames) * kMicrosPerSecond / rate_;

    if (!micSettling_.settled) {
        const bool nowSettled =
            micSettling_.measure(timeUs, arrivedUs, head(), frames, rate_, tuning_);
        appendMic(samples);
        lastMicUs_ = std::max(lastMicUs_, arrivedUs + chunkUs);
        if (nowSettled) settleMicrophone();
        return;
    }
    const std::int64_t offset = frameAt(timeUs) - head();
    if (persists(micDisagreeSinceUs_, offset, timeUs)) {
        // The microphone's data is taken as contiguous: a sound server that lowers a
        // stream's latency reports jumps in its timing without losing audio. Only a silence
        // longer than any such jump (the device stalled) becomes silence in the file; either
        // way the timeline follows the microphone's newest timing.
        if (offset > framesIn(tuning_.micGapUs)) appendMicSilence(offset);
        anchorFrame_ = head();
        anchorUs_ = timeUs;
    }
    appendMic(samples);
    lastMicUs_ = std::max(lastMicUs_, timeUs + chunkUs);
}

void TrackAligner::settleMicrophone() {
    micSettling_.settled = true;
    // From here on the settled timing (the mean of the late measurements) ties the timeline to
    // the clock, which is what places the app streams against the microphone.
    if (const std::optional<std::int64_t> zero = micSettling_.settledZeroUs()) {
        anchorFrame_ = static_cast<std::int64_t>(micHead_);
        anchorUs_ = *zero + anchorFrame_ * kMicrosPerSecond / rate_;
        lastMicUs_ = anchorUs_;
    }
}

void TrackAligner::addApp(std::uint32_t id, std::span<const std::int16_t> samples,
                          std::int64_t timeUs, std::int64_t arrivedUs) {
    if (!appTrack_) return;
    const auto found = streams_.find(id);
    if (found == streams_.end()) return;
    Stream &stream = found->second;
    if (!stream.settling.settled) {
        const std::int64_t position = stream.settling.frames;
        stream.pending.push_back({{samples.begin(), samples.end()}, position,
                                  timeUs - position * kMicrosPerSecond / rate_});
        if (stream.settling.measure(timeUs, arrivedUs, position, samples.size() / channels_,
                                    rate_, tuning_)) {
            placePending(stream);
        }
        return;
    }
    placeApp(stream, samples, timeUs);
}

void TrackAligner::placePending(Stream &stream) {
    std::vector<Pending> pending = std::move(stream.pending);
    stream.pending.clear();
    // The newest timing holds for the run of audio it belongs to. A jump larger than the lag
    // limit between two chunks is a stall, not the settling: what came before it keeps the
    // timing measured then.
    std::vector<std::int64_t> zeros(pending.size());
    std::int64_t zero = stream.settling.settledZeroUs().value_or(anchorUs_);
    for (std::size_t i = pending.size(); i-- > 0;) {
        if (i + 1 < pending.size() &&
            std::abs(pending[i + 1].zeroUs - pending[i].zeroUs) > tuning_.maxLagUs) {
            zero = pending[i].zeroUs;
        }
        zeros[i] = zero;
    }
    for (std::size_t i = 0; i < pending.size(); ++i)
        placeApp(stream, pending[i].samples, zeros[i] + pending[i].frame * kMicrosPerSecond / rate_);
}

void TrackAligner::placeApp(Stream &stream, std::span<const std::int16_t> samples,
                            std::int64_t timeUs) {
    std::size_t frames = samples.size() / channels_;
    const std::int64_t measured = frameAt(timeUs);
    if (!stream.cursor) {
        stream.cursor = measured;
    } else {
        // A jump beyond the lag limit is a stall and acts at once. Smaller disagreements are
        // averaged first: PipeWire's timing of an app stream wanders by tens of ms back and
        // forth while its audio flows evenly, and following each swing would cut the app's
        // audio every second. What lasts in the average (clock drift) is followed.
        const std::int64_t raw = measured - *stream.cursor;
        const double weight =
            std::min(1.0, static_cast<double>(frames) * kMicrosPerSecond / rate_ /
                              static_cast<double>(tuning_.smoothingUs));
        stream.averageOffset += (static_cast<double>(raw) - stream.averageOffset) * weight;
        std::int64_t offset = 0;
        if (std::abs(raw) > framesIn(tuning_.maxLagUs)) {
            offset = raw;
        } else if (std::abs(stream.averageOffset) > static_cast<double>(framesIn(tuning_.toleranceUs))) {
            offset = std::llround(stream.averageOffset);
        }
        if (offset != 0) {
            stream.averageOffset = 0;
            if (offset > 0) {
                // It stalled (or its clock runs slow): resume where its time says.
                *stream.cursor += offset;
            } else {
                // Ahead of its time: what overlaps the part already placed goes.
                const auto skip = std::min<std::size_t>(frames, static_cast<std::size_t>(-offset));
                samples = samples.subspan(skip * channels_);
                frames -= skip;
            }
        }
    }
    std::int64_t position = *stream.cursor;
    stream.cursor = position + static_cast<std::int64_t>(frames);

    // What falls before the part already handed on is too late to place.
    const auto released = static_cast<std::int64_t>(released_);
    if (position < released) {
        const auto late = std::min<std::size_t>(frames, static_cast<std::size_t>(released - position));
        samples = samples.subspan(late * channels_);
        frames -= late;
        position += static_cast<std::int64_t>(late);
    }
    if (frames == 0) return;
    const std::size_t offset = static_cast<std::size_t>(position - released) * channels_;
    const std::size_t count = frames * channels_;
    if (appSum_.size() < offset + count) appSum_.resize(offset + count, 0);
    for (std::size_t i = 0; i < count; ++i)
        appSum_[offset + i] += samples[i];
}

void TrackAligner::pause(std::int64_t timeUs) {
    if (!cuts_.empty() && !cuts_.back().to) return;
    cuts_.push_back({std::max(wallFrame(timeUs), static_cast<std::int64_t>(released_)), std::nullopt});
}

void TrackAligner::resume(std::int64_t timeUs) {
    if (cuts_.empty() || cuts_.back().to) return;
    cuts_.back().to = std::max(wallFrame(timeUs), cuts_.back().from);
}

void TrackAligner::release(SampleBuffer &mic, SampleBuffer &app, bool last, std::int64_t nowUs) {
    // A microphone that delivers nothing (not yet, stalled, or its device is gone): the time
    // goes on.
    if (last || nowUs - lastMicUs_ > tuning_.micStallUs) {
        const std::int64_t upToUs = last ? nowUs : nowUs - tuning_.micStallUs;
        const std::int64_t target = wallFrame(upToUs);
        if (target > static_cast<std::int64_t>(micHead_)) {
            appendMicSilence(target - static_cast<std::int64_t>(micHead_));
            lastMicUs_ = upToUs;
        }
    }
    // A stream that has been around for the settling time is placed by what it measured, also
    // when it delivered little (an app that played a short sound and went quiet): it must not
    // wait until the microphone has been handed on past it.
    for (auto &[id, stream] : streams_) {
        if (!stream.settling.settled && (last || stream.settling.aged(nowUs, tuning_))) {
            stream.settling.settled = true;
            placePending(stream);
        }
    }
    if (!micSettling_.settled && micSettling_.aged(nowUs, tuning_)) settleMicrophone();

    std::int64_t end = static_cast<std::int64_t>(micHead_);
    if (!last && appTrack_) {
        // A stream that has not delivered yet may still bring audio heard a moment ago; one
        // whose timing has not settled holds its audio (and so the microphone) back longer.
        const std::int64_t floor = end - framesIn(tuning_.maxLagUs);
        const std::int64_t settlingFloor = end - framesIn(tuning_.maxLagUs + tuning_.settleUs);
        for (const auto &[id, stream] : streams_) {
            if (!stream.settling.settled) {
                end = std::min(end, std::max(settlingFloor, static_cast<std::int64_t>(0)));
            } else {
                end = std::min(end, std::max(stream.cursor.value_or(floor), floor));
            }
        }
    }
    end = std::max(end, static_cast<std::int64_t>(released_));
    handOn(mic, app, end);
}

void TrackAligner::handOn(SampleBuffer &mic, SampleBuffer &app, std::int64_t end) {
    const auto from = static_cast<std::int64_t>(released_);
    if (end <= from) return;
    const auto total = static_cast<std::size_t>(end - from) * channels_;
    if (appTrack_ && appSum_.size() < total) appSum_.resize(total, 0);

    std::vector<std::int16_t> appSamples;
    // Hands on [a, b) of the timeline, skipping the paused parts.
    std::int64_t position = from;
    while (position < end) {
        std::int64_t stop = end;
        bool cut = false;
        for (const Cut &c : cuts_) {
            const std::int64_t to = c.to.value_or(INT64_MAX);
            if (position >= c.from && position < to) {
                cut = true;
                stop = std::min(stop, to);
            } else if (c.from > position) {
                stop = std::min(stop, c.from);
            }
        }
        if (!cut) {
            const auto first = static_cast<std::size_t>(position - from) * channels_;
            const auto count = static_cast<std::size_t>(stop - position) * channels_;
            mic.append(std::span<const std::int16_t>(mic_).subspan(first, count));
            if (appTrack_) {
                appSamples.resize(count);
                for (std::size_t i = 0; i < count; ++i) {
                    appSamples[i] = static_cast<std::int16_t>(
                        std::clamp<std::int32_t>(appSum_[first + i], -32768, 32767));
                }
                app.append(appSamples);
            }
        }
        position = stop;
    }

    mic_.erase(mic_.begin(), mic_.begin() + static_cast<std::ptrdiff_t>(total));
    if (appTrack_) appSum_.erase(appSum_.begin(), appSum_.begin() + static_cast<std::ptrdiff_t>(total));
    released_ = static_cast<std::uint64_t>(end);
    std::erase_if(cuts_, [end](const Cut &c) { return c.to && *c.to <= end; });
}

} // namespace quillmark::capture
