#pragma once
// Closing the main window while a take is being captured (recording, paused or interrupted).
//
// A close the user asks for (the title bar's button, a window-manager shortcut) is held back
// and the dashboard asks first: keep recording, or stop and quit. A close the host marks as the
// end of the session (QUILLMARK_SESSION_ENDING_PROPERTY: SIGTERM, SIGINT, SIGHUP) does
// not ask. Either way the take is stopped and sealed like "Done" before the window closes, so
// the next start finds it stopped and queues it for upload. The wait is bounded: a take still
// not sealed by then is salvaged from its capture file at the next start.

#include <QObject>
#include <QPointer>

#include <chrono>

#include <QCoro/QCoroTask>

class QQuickWindow;
class QWindow;

namespace quillmark {

class QuillmarkRecorderAppState;
class RecorderController;

class QuitGuard : public QObject {
    Q_OBJECT
    // True from the decision to quit until the window closes.
    Q_PROPERTY(bool quitting READ quitting NOTIFY quittingChanged)
public:
    // How long a quit waits for the take to be sealed.
    static constexpr std::chrono::milliseconds kSealBound{10000};

    // Watches the closes of `window` (and is owned by it).
    QuitGuard(QQuickWindow &window, QuillmarkRecorderAppState &root,
              std::chrono::milliseconds sealBound = kSealBound);

    bool quitting() const { return quitting_; }

    // The user's answer "stop and quit".
    Q_INVOKABLE void stopAndQuit();

Q_SIGNALS:
    // The user closed the window during a take: the dashboard asks what to do.
    void confirmationRequested();
    void quittingChanged();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    RecorderController *controller() const;
    bool takeInProgress() const;
    static QCoro::Task<> sealThenClose(QPointer<QuitGuard> self, QPointer<RecorderController> controller);
    void closeNow();

    // Not the Quick type: the filter still sees events while the window is being destroyed.
    QPointer<QWindow> window_;
    QPointer<QuillmarkRecorderAppState> root_;
    const std::chrono::milliseconds sealBound_;
    bool quitting_ = false;
    bool closeAllowed_ = false;
};

} // namespace quillmark
