#pragma once

#include <coroutine>
#include <memory>
#include <vector>

namespace quillmark {

struct LatchState {
    bool open = false;
    std::vector<std::coroutine_handle<>> waiters;
};

// A one-shot signal that any number of coroutines can wait for. Copies share the same state.
// Waiters are resumed from the event loop, never inside `open()`, so whoever opens the latch
// finishes its own step first.
class Latch {
public:
    explicit Latch(bool open = false);

    void open();
    bool isOpen() const { return state_->open; }

    struct Awaiter {
        std::shared_ptr<LatchState> state;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const noexcept {}
    };
    Awaiter wait() const { return Awaiter{state_}; }

private:
    std::shared_ptr<LatchState> state_;
};

} // namespace quillmark
