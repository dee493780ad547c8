/*
 * Shares one state, the open flag and the waiting handles, among copies. open() sets the flag once
 * and queues each waiter's resume on the event loop.
 */
#include "core/latch.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace quillmark {

Latch::Latch(bool open) : state_(std::make_shared<LatchState>()) { state_->open = open; }

void Latch::open() {
    if (state_->open) return;
    state_->open = true;
    // The list is moved out before any resume is queued; clear() makes the moved-from vector empty
    // for sure.
    auto waiters = std::move(state_->waiters);
    state_->waiters.clear();
    for (auto handle : waiters) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }
}

bool Latch::Awaiter::await_ready() const noexcept { return state->open; }

void Latch::Awaiter::await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }

} // namespace quillmark
