#pragma once

// Starting a task without waiting for it. QCoro drops the exception of a task that nobody
// awaits without a trace, so every such task goes through here and its failure reaches a
// handler (or, without one, the warning log).

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <string>
#include <type_traits>

namespace quillmark {

using ErrorHandler = std::function<void(std::exception_ptr)>;

// The text form of any exception, for logs and messages.
std::string describeException(std::exception_ptr error);

namespace detail {
QCoro::Task<> guardDetached(QCoro::Task<> task, std::string what, ErrorHandler onError);
void reportDetachedFailure(const std::string &what, std::exception_ptr error, const ErrorHandler &onError);

template <typename T>
QCoro::Task<> discardResult(QCoro::Task<T> task) {
    co_await std::move(task);
}
} // namespace detail

template <typename T>
void startDetached(QCoro::Task<T> task, std::string what, ErrorHandler onError = {}) {
    if constexpr (std::is_void_v<T>) {
        detail::guardDetached(std::move(task), std::move(what), std::move(onError));
    } else {
        detail::guardDetached(detail::discardResult(std::move(task)), std::move(what), std::move(onError));
    }
}

} // namespace quillmark
