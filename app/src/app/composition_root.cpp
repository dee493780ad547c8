/*
 * Builds every service into one shared bundle and runs the controller's start-up for the root
 * object. The constructor keeps a factory for that bundle and calls it at once; a throw while
 * building is stored in bootstrapError_ rather than leaving the constructor. start hands run a
 * shared copy of the bundle and a guarded pointer to this object, and run then sets either
 * controller_ or bootstrapError_ and emits finished. retryStart clears a failure, rebuilds the
 * bundle if none exists and starts again.
 */
#include "app/composition_root.h"

#include <QPointer>
#include <QString>

#include "core/build_info.h"
#include "core/detached.h"
#include "core/logging.h"
#include "core/user_text.h"
#include "engine/errors.h"
#include "services/app_bridge.h"
#include "services/desktop_update_bridge.h"
#include "services/desktop_update_service.h"
#include "services/file_put.h"
#include "services/native_recorder_bridge.h"
#include "services/recorder_settings_store.h"
#include "services/recording_database.h"
#include "services/secure_session_store.h"
#include "services/secure_storage.h"
#include "services/telemetry_service.h"

namespace quillmark {

// Both parts are trimmed first, so " 1.4.0 " and "42" give label "1.4.0+42" and version "1.4.0",
// and an empty build number gives "1.4.0" for both. An empty version with build "42" gives "+42"
// for both, because the version falls back to the label.
VersionInfo VersionInfo::from(std::string version, std::string buildNumber) {
    const std::string v = QString::fromStdString(version).trimmed().toStdString();
    const std::string b = QString::fromStdString(buildNumber).trimmed().toStdString();
    VersionInfo info;
    info.label = b.empty() ? v : v + "+" + b;
    info.version = v.empty() ? info.label : v;
    return info;
}

namespace {
// A factory that returns null throws StateError here, and createServices records that as the
// start-up failure.
std::unique_ptr<RecorderBackend> requireBackend(std::unique_ptr<RecorderBackend> backend) {
    if (!backend) throw StateError("No capture backend for this platform");
    return backend;
}

std::string platformName() {
#if defined(Q_OS_WIN)
    return "windows";
#elif defined(Q_OS_MACOS)
    return "macos";
#else
    return "linux";
#endif
}
} // namespace

// Owned jointly by the root and its running start-up, so a root removed mid start-up does not
// pull the services out from under it.
struct QuillmarkRecorderAppState::Services {
    // Members are built in declaration order, not in this list's order: database is built second,
    // and each service is declared after the ones it is given, such as telemetry after platform
    // and version. Moving a declaration can hand a service a member that is not yet constructed.
    Services(BinaryMessenger &messenger, const BackendFactory &makeBackend)
        : version(VersionInfo::from(build::kVersion, build::kBuildNumber)),
          platform(platformName()),
          telemetry(platform, version.label),
          backend(requireBackend(makeBackend(messenger))),
          recorderBridge(*backend),
          secureStorage(messenger),
          sessionStore(secureStorage),
          appBridge(messenger),
          settingsStore(UpdateChannel::stable),
          updateBridge(messenger),
          updateService(updateBridge, version.version, UpdateChannel::stable, platform, settingsStore, telemetry),
          controller(RecorderControllerDeps{appBridge, version.version, recorderBridge, database, updateService,
                                            platform, sessionStore, telemetry}) {}

    VersionInfo version;
    RecordingDatabase database;
    std::string platform;
    TelemetryService telemetry;
    std::unique_ptr<RecorderBackend> backend;
    NativeRecorderBridge recorderBridge;
    SecureStorage secureStorage;
    SecureSessionStore sessionStore;
    AppBridge appBridge;
    RecorderSettingsStore settingsStore;
    DesktopUpdateBridge updateBridge;
    DesktopUpdateService updateService;
    RecorderController controller;
};

QuillmarkRecorderAppState::QuillmarkRecorderAppState(BinaryMessenger &messenger, BackendFactory makeBackend,
                                                     QObject *parent)
    : QObject(parent) {
    // The messenger is captured by reference, so it must outlive this object for retryStart to
    // rebuild. The factory is moved in and used again on each build.
    makeServices_ = [&messenger, makeBackend = std::move(makeBackend)] {
        return std::make_shared<Services>(messenger, makeBackend);
    };
    createServices();
}

// On a throw, services_ stays null and only the message is kept, so start then just emits
// finished.
void QuillmarkRecorderAppState::createServices() {
    try {
        services_ = makeServices_();
    } catch (const std::exception &e) {
        bootstrapError_ = e.what();
        qCCritical(lcCore).noquote() << "Quillmark Recorder could not start:" << QString::fromUtf8(e.what());
    }
}

void QuillmarkRecorderAppState::retryStart() {
    // Ignored unless the last start-up failed. A call made while start-up runs, or after it
    // succeeded, does nothing.
    if (!bootstrapError_ || controller_) return;
    bootstrapError_.reset();
    Q_EMIT finished(); // back to "waiting"
    if (!services_) createServices();
    // A rebuilt bundle holds a new controller that never saw setAnotherInstanceRuns, so the
    // remembered flag is passed on before start-up reads it.
    if (anotherInstanceRuns_ && services_) services_->controller.setAnotherInstanceRuns(true);
    start();
}

void QuillmarkRecorderAppState::setAnotherInstanceRuns(bool runs) {
    anotherInstanceRuns_ = runs;
    if (services_) services_->controller.setAnotherInstanceRuns(runs);
}

QuillmarkRecorderAppState::~QuillmarkRecorderAppState() {
    if (controller_) controller_->dispose();
    // An upload still sending is stopped here: its thread must not outlive the application
    // (the recording stays queued and is sent again at the next start).
    cancelRunningFilePuts();
}

QVariant QuillmarkRecorderAppState::bootstrapErrorValue() const {
    return bootstrapError_ ? QVariant(QString::fromStdString(*bootstrapError_)) : QVariant();
}

void QuillmarkRecorderAppState::start() {
    // Without services the build failed. finished still fires, so views read bootstrapError.
    if (!services_) {
        Q_EMIT finished();
        return;
    }
    // run gets its own shared_ptr to the bundle and a QPointer to this object, so it can outlive
    // this object and notice that it has gone.
    startDetached(run(services_, QPointer<QuillmarkRecorderAppState>(this)), "start-up");
}

QCoro::Task<> QuillmarkRecorderAppState::run(std::shared_ptr<Services> services,
                                             QPointer<QuillmarkRecorderAppState> root) {
    std::exception_ptr failure;
    try {
        auto bootstrap = services->controller.bootstrap();
        co_await std::move(bootstrap);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!root) {
        // The window went away during start-up: nobody will dispose this controller otherwise.
        if (!failure) services->controller.dispose();
        co_return;
    }
    if (failure) {
        qCCritical(lcCore).noquote() << "Quillmark Recorder could not start:"
                                     << QString::fromStdString(describeException(failure));
        // The log gets the full description. The user sees userTextFor's sentence when there is
        // one, and otherwise the same description.
        root->bootstrapError_ = userTextFor(failure).value_or(describeException(failure));
    } else {
        root->controller_ = &services->controller;
    }
    Q_EMIT root->finished();
}

} // namespace quillmark
