#pragma once

// Blocking work (hashing a long recording, for example) moved off the UI thread. The work runs
// on Qt's global thread pool; awaiting the result resumes on the thread that awaits, and a
// failure of the work is rethrown there.

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace quillmark {

// `work` must own everything it touches: it may outlive the caller's objects.
template <typename F>
auto runInBackground(F work) -> QCoro::Task<std::invoke_result_t<F>> {
    using Result = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        try {
            if constexpr (std::is_void_v<Result>) {
                work();
            } else {
                promise->addResult(work());
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    if constexpr (std::is_void_v<Result>) {
        co_await future;
    } else {
        co_return co_await future;
    }
}

} // namespace quillmark
