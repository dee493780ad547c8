/*
 * Turns exceptions into text and reports failures of tasks that nobody awaits. guardDetached
 * awaits the task and keeps any exception it throws. reportDetachedFailure then offers that
 * exception to the handler and logs a warning when there is no handler or the handler throws.
 */
#include "core/detached.h"

#include "core/logging.h"

namespace quillmark {

std::string describeException(std::exception_ptr error) {
    try {
        // Rethrown only to learn its type; anything not derived from std::exception becomes
        // "unknown error".
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

namespace detail {

void reportDetachedFailure(const std::string &what, std::exception_ptr error, const ErrorHandler &onError) {
    if (onError) {
        try {
            onError(error);
            // A handler that returns normally counts as handling the failure, and nothing is
            // logged.
            return;
        } catch (...) {
            // The handler's own exception is logged, and execution then falls through so the
            // original failure is logged as well.
            qCWarning(lcCore).noquote() << QString::fromStdString(what)
                                        << "failure handler failed:"
                                        << QString::fromStdString(describeException(std::current_exception()));
        }
    }
    qCWarning(lcCore).noquote() << QString::fromStdString(what)
                                << "failed:" << QString::fromStdString(describeException(error));
}

QCoro::Task<> guardDetached(QCoro::Task<> task, std::string what, ErrorHandler onError) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    // Reporting runs after the try block, so a throw from it is not caught by this coroutine.
    if (failure) reportDetachedFailure(what, failure, onError);
}

} // namespace detail
} // namespace quillmark
