#pragma once

#include "core/timestamp.h"

namespace quillmark {

// "Now" for every service, injectable so tests control time.
class Clock {
public:
    virtual ~Clock();
    virtual Timestamp now() const = 0;

    // The wall clock in UTC.
    static const Clock &system();
};

// A clock that stands still until moved; for tests and tools.
class ManualClock final : public Clock {
public:
    explicit ManualClock(Timestamp start) : now_(start) {}
    Timestamp now() const override { return now_; }
    void set(Timestamp t) { now_ = t; }
    void advance(std::chrono::microseconds by) { now_ += by; }

private:
    Timestamp now_;
};

} // namespace quillmark
