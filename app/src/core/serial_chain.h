#pragma once

#include <QCoro/QCoroTask>

#include <utility>

#include "core/latch.h"

namespace quillmark {

// Runs asynchronous steps strictly one after another, in the order they were enqueued.
// A step that fails reports its failure to its own caller only: later steps still run, so
// one failed write (a full disk, say) does not disable every write for the rest of the run.
class SerialChain {
public:
    // `step` is a callable returning QCoro::Task<T>; it is called once every earlier step has
    // finished, and the result (or failure) of its task is this call's result.
    template <typename Step>
    auto run(Step step) -> decltype(step()) {
        Latch previous = tail_;
        Latch mine;
        tail_ = mine;
        return runAfter(std::move(previous), std::move(mine), std::move(step));
    }

    // Completes once every step enqueued so far has finished.
    QCoro::Task<> drained() const;

private:
    struct OpenOnExit {
        Latch latch;
        ~OpenOnExit() { latch.open(); }
    };

    template <typename Step>
    static auto runAfter(Latch previous, Latch mine, Step step) -> decltype(step()) {
        co_await previous.wait();
        OpenOnExit done{std::move(mine)};
        co_return co_await step();
    }

    Latch tail_{true};
};

} // namespace quillmark
