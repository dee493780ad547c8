#pragma once
// Builds every service once, hands them to one RecorderController and runs its start-up.

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controllers/recorder_controller.h"

namespace quillmark {

class BinaryMessenger;
class RecorderBackend;

// "1.4.0+42" for the diagnostics log; the recordings and the updater get "1.4.0" (the label
// only when the version is empty).
struct VersionInfo {
    std::string label;
    std::string version;
    static VersionInfo from(std::string version, std::string buildNumber);
};

// The capture backend is made by the caller: it depends on the platform's audio channels.
using BackendFactory = std::function<std::unique_ptr<RecorderBackend>(BinaryMessenger &)>;

class QuillmarkRecorderAppState : public QObject {
    Q_OBJECT
    // For the root view: `controller` once start-up succeeded, `bootstrapError` (its text) once
    // it failed; both empty while it runs.
    Q_PROPERTY(QObject *controller READ controllerObject NOTIFY finished)
    Q_PROPERTY(QVariant bootstrapError READ bootstrapErrorValue NOTIFY finished)
    Q_PROPERTY(bool isFinished READ isFinished NOTIFY finished)
public:
    QuillmarkRecorderAppState(BinaryMessenger &messenger, BackendFactory makeBackend, QObject *parent = nullptr);
    // Disposes the controller if start-up has finished; otherwise start-up disposes it when it ends.
    ~QuillmarkRecorderAppState() override;

    // After a failed start-up: runs it again (the failure is cleared, `finished` follows).
    Q_INVOKABLE void retryStart();
    // Starts start-up without waiting; `finished` follows.
    void start();
    // Another instance of the program was already running when this one started.
    void setAnotherInstanceRuns(bool runs);

    RecorderController *controller() const { return controller_; }
    const std::optional<std::string> &bootstrapError() const { return bootstrapError_; }
    QObject *controllerObject() const { return controller_; }
    QVariant bootstrapErrorValue() const;
    bool isFinished() const { return controller_ != nullptr || bootstrapError_.has_value(); }

Q_SIGNALS:
    void finished();

private:
    struct Services;
    static QCoro::Task<> run(std::shared_ptr<Services> services, QPointer<QuillmarkRecorderAppState> root);

    std::shared_ptr<Services> services_;
    RecorderController *controller_ = nullptr;
    std::optional<std::string> bootstrapError_;
    std::function<std::shared_ptr<Services>()> makeServices_;
    bool anotherInstanceRuns_ = false;
    void createServices();
};

} // namespace quillmark
