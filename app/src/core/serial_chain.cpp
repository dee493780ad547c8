/*
 * Waits for the latch of the step enqueued most recently.
 */
#include "core/serial_chain.h"

namespace quillmark {

QCoro::Task<> SerialChain::drained() const {
    // Copied first, so steps enqueued later are not awaited.
    const Latch tail = tail_;
    co_await tail.wait();
}

} // namespace quillmark
