/*
 * Supplies the system wall clock as one shared Clock whose readings are in microseconds.
 */
#include "core/clock.h"

namespace quillmark {

Clock::~Clock() = default;

namespace {
class SystemClock final : public Clock {
public:
    Timestamp now() const override {
        // The cast drops precision finer than a microsecond.
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    }
};
} // namespace

const Clock &Clock::system() {
    // Built once on first use; the language makes that initialisation thread-safe.
    static const SystemClock clock;
    return clock;
}

} // namespace quillmark
