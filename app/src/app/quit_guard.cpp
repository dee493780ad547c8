/*
 * Holds back closes of the main window while a take is still being captured, then runs the
 * stop-then-close sequence. eventFilter lets a Close through when no take is in progress or a
 * close was allowed, swallows it while a quit is under way, and otherwise asks the dashboard or,
 * when the session is ending, calls stopAndQuit. stopAndQuit seals the take through the controller
 * and arms a timer for sealBound_, and whichever finishes first calls closeNow to close the window
 * again.
 */
#include "app/quit_guard.h"

#include <QEvent>
#include <QQuickWindow>
#include <QTimer>

#include "app/composition_root.h"
#include "controllers/recorder_controller.h"
#include "core/detached.h"
#include "core/logging.h"
#include "engine/host_context.h"

namespace quillmark {

QuitGuard::QuitGuard(QQuickWindow &window, QuillmarkRecorderAppState &root, std::chrono::milliseconds sealBound)
    : QObject(&window), window_(&window), root_(&root), sealBound_(sealBound) {
    window.installEventFilter(this);
}

RecorderController *QuitGuard::controller() const {
    return root_ ? root_->controller() : nullptr;
}

// A controller that is missing because start-up has not finished, or one that is disposed, counts
// as no take, so the close goes through.
bool QuitGuard::takeInProgress() const {
    const RecorderController *c = controller();
    return c != nullptr && !c->isDisposed() && c->activeRecording() &&
           isStillBeingCaptured(c->activeRecording()->status);
}

bool QuitGuard::eventFilter(QObject *watched, QEvent *event) {
    if (event->type() != QEvent::Close || closeAllowed_ || watched != window_.data()) return false;
    if (quitting_) {
        // The take is being sealed; the window closes when that is done.
        event->ignore();
        return true;
    }
    if (!takeInProgress()) return false;
    event->ignore();
    if (window_->property(QUILLMARK_SESSION_ENDING_PROPERTY).toBool()) {
        qCInfo(lcCore) << "The session ends during a recording; stopping it before quitting";
        stopAndQuit();
    } else {
        Q_EMIT confirmationRequested();
    }
    return true;
}

void QuitGuard::stopAndQuit() {
    if (quitting_) return;
    quitting_ = true;
    Q_EMIT quittingChanged();
    QTimer::singleShot(sealBound_, this, [this] {
        if (!closeAllowed_) qCWarning(lcCore) << "The recording was not sealed in time; quitting anyway";
        closeNow();
    });
    startDetached(sealThenClose(this, controller()), "stop before quitting");
}

QCoro::Task<> QuitGuard::sealThenClose(QPointer<QuitGuard> self, QPointer<RecorderController> controller) {
    if (controller) {
        auto stop = controller->stopForQuit();
        co_await std::move(stop);
    }
    if (self) self->closeNow();
}

void QuitGuard::closeNow() {
    // The timer and the sealing task both end here; closeAllowed_ makes the later of the two do
    // nothing.
    if (closeAllowed_) return;
    closeAllowed_ = true;
    // From the event loop: a close asked for while a close event is delivered is dropped.
    if (window_) QMetaObject::invokeMethod(window_.data(), &QWindow::close, Qt::QueuedConnection);
}

} // namespace quillmark
