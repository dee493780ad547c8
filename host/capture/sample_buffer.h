#pragma once

// Interleaved 16-bit samples waiting to be mixed. Samples are appended at the back and taken
// from the front; the front is reclaimed lazily so that taking many small chunks stays linear.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmark::capture {

class SampleBuffer {
public:
    explicit SampleBuffer(unsigned channels = 2) : channels_(channels) {}

    unsigned channels() const noexcept { return channels_; }
    std::size_t samples() const noexcept { return data_.size() - head_; }
    std::size_t frames() const noexcept { return samples() / channels_; }
    bool empty() const noexcept { return samples() == 0; }

    std::span<const std::int16_t> view() const noexcept {
        return {data_.data() + head_, samples()};
    }
    std::int16_t at(std::size_t sample) const noexcept { return data_[head_ + sample]; }

    void append(std::span<const std::int16_t> samples) {
        data_.insert(data_.end(), samples.begin(), samples.end());
    }
    // Appends `count` zero samples.
    void appendSilence(std::size_t count) { data_.resize(data_.size() + count, 0); }

    // Removes up to `count` samples from the front.
    void consume(std::size_t count) {
        head_ += std::min(count, samples());
        if (head_ == data_.size()) {
            data_.clear();
            head_ = 0;
        } else if (head_ >= 65536 && head_ * 2 >= data_.size()) {
            data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
            head_ = 0;
        }
    }
    void clear() noexcept {
        data_.clear();
        head_ = 0;
    }

private:
    unsigned channels_;
    std::vector<std::int16_t> data_;
    std::size_t head_ = 0;
};

} // namespace quillmark::capture
