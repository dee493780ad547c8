/*
 * Keeps the recorder's state for the QML dashboard: start-up, the signed-in load, background
 * timers, runtime events from the capture backend, update commands and the maps QML reads. QML
 * commands arrive as request methods that launch a detached coroutine, and a failure in that
 * coroutine becomes errorMessage_ followed by a notification. Every state change passes through
 * notifyListeners, which refreshes the update install guard and the sleep inhibitor before
 * emitting changed. bootstrap ends by starting the background timers, and dispose stops the timers
 * and subscriptions, after which notifyListeners does nothing.
 */
#include "controllers/recorder_controller.h"

#include <QUuid>

#include <cmath>

#include "controllers/recorder_controller_internal.h"
#include "core/app_config.h"
#include "core/app_paths.h"
#include "core/detached.h"
#include "core/http_errors.h"
#include "core/logging.h"
#include "core/timestamp.h"
#include "core/user_text.h"
#include "services/app_bridge.h"
#include "services/desktop_update_service.h"
#include "services/native_recorder_bridge.h"
#include "services/recording_database.h"
#include "services/secure_session_store.h"
#include "services/telemetry_service.h"

namespace quillmark {

namespace controller_detail {

namespace {
std::optional<std::int64_t> intOf(const Value &value, const char *expected) {
    if (value.isNull()) return std::nullopt;
    if (value.isInt()) return value.asInt64();
    if (value.isDouble()) return static_cast<std::int64_t>(std::trunc(value.asDouble()));
    throw TypeError(std::string("type '") + Value::typeName(value.kind()) + "' is not a subtype of type '" +
                    expected + "'");
}
} // namespace

std::optional<std::int64_t> optionalInt(const ValueMap &map, const char *key) {
    return intOf(map.get(Value(key)), "num?");
}

// Uses the same conversion, but null is an error, and the message names the key.
std::int64_t requiredInt(const ValueMap &map, const char *key) {
    const auto value = intOf(map.get(Value(key)), "num");
    if (!value) throw TypeError(std::string("type 'Null' is not a subtype of type 'num' (") + key + ")");
    return *value;
}

// Unlike intOf there is no kind check: any value that is neither null nor an integer is read with
// asDouble.
std::optional<double> optionalNumber(const ValueMap &map, const char *key) {
    const Value &value = map.get(Value(key));
    if (value.isNull()) return std::nullopt;
    if (value.isInt()) return static_cast<double>(value.asInt64());
    return value.asDouble();
}

std::optional<std::string> optionalText(const ValueMap &map, const char *key) {
    const Value &value = map.get(Value(key));
    if (value.isNull()) return std::nullopt;
    return value.asString();
}

// Returns a reference into the map, so it stays valid only while the map does. Unlike
// optionalText, there is no null check.
const std::string &requiredText(const ValueMap &map, const char *key) { return map.get(Value(key)).asString(); }

// A null pointer and a null value both give JSON null. Strings, booleans, integers and doubles
// keep their type, and any other kind is written as its toString text.
nlohmann::ordered_json jsonOf(const Value *value) {
    if (!value || value->isNull()) return nullptr;
    if (value->isString()) return value->asString();
    if (value->isBool()) return value->asBool();
    if (value->isInt()) return value->asInt64();
    if (value->isDouble()) return value->asDouble();
    return value->toString();
}

// True only for an HTTP error with a bad response and a 4xx status, such as 404 or 422. A 500, an
// error without a status or a non-HTTP exception gives false.
bool isRefusal(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpRequestError &e) {
        return e.kind() == HttpErrorKind::badResponse && e.statusCode() && *e.statusCode() >= 400 &&
               *e.statusCode() < 500;
    } catch (...) {
        return false;
    }
}

// 401 and 403 count as the account being refused. A StorageRequestError gives false whatever its
// status, so a storage refusal never counts as a sign-in rejection.
bool isAuthRejection(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const StorageRequestError &) {
        return false;
    } catch (const HttpRequestError &e) {
        return e.statusCode() == 401 || e.statusCode() == 403;
    } catch (...) {
        return false;
    }
}

// Meant for token exchanges: a bad response with 400, 401 or 403. A missing status reads as 0 and
// gives false.
bool isTokenRefusal(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpRequestError &e) {
        const int status = e.statusCode().value_or(0);
        return e.kind() == HttpErrorKind::badResponse &&
               (status == 400 || status == 401 || status == 403);
    } catch (...) {
        return false;
    }
}

// Transient network errors, as the upload queue judges them, always qualify. Among HTTP errors,
// 408, 429 and every 5xx do, so 503 qualifies and 404 does not; anything else is final.
bool isWorthRetrying(std::exception_ptr error) {
    if (UploadQueueService::isTransientNetworkError(error)) return true;
    try {
        std::rethrow_exception(error);
    } catch (const HttpRequestError &e) {
        const int status = e.statusCode().value_or(0);
        return status == 408 || status == 429 || status >= 500;
    } catch (...) {
        return false;
    }
}

} // namespace controller_detail

using namespace controller_detail;

RecorderController::RecorderController(RecorderControllerDeps deps, QObject *parent)
    : QObject(parent),
      database_(deps.database),
      sessionStore_(deps.sessionStore),
      appBridge_(deps.appBridge),
      recorderBridge_(deps.recorderBridge),
      updateService_(deps.updateService),
      telemetry_(deps.telemetry),
      clock_(deps.clock),
      assembly_(recorderBridge_),
      uploadQueue_(database_, apiClient_, assembly_, telemetry_, clock_),
      stopWaitBound_(deps.stopWaitBound),
      startLoadBound_(deps.startLoadBound),
      platform_(std::move(deps.platform)),
      appVersion_(std::move(deps.appVersion)),
      webAppBaseUrl_(defaultWebAppBaseUrl()),
      apiBaseUrl_(defaultApiBaseUrl()),
      authBaseUrl_(defaultAuthBaseUrl()) {
    // The elapsed timer only re-notifies, once a second, so the view's running time moves. Uploads
    // tick every 30 s and processing is polled every 20 s.
    elapsedTimer_.setInterval(std::chrono::seconds(1));
    uploadTickTimer_.setInterval(std::chrono::seconds(30));
    processingPollTimer_.setInterval(std::chrono::seconds(20));
    // Ticks start work and return at once; they do not wait for an earlier tick's work.
    connect(&elapsedTimer_, &QTimer::timeout, this, &RecorderController::notifyListeners);
    // retrySignedInState returns at once unless the signed-in state is missing. Both tasks run
    // detached, so the queue pass does not wait for the retry.
    connect(&uploadTickTimer_, &QTimer::timeout, this, [this] {
        launch(retrySignedInState(), "signed-in state");
        launch(tickQueuedUploads(), "upload tick");
    });
    // The same pass as the tick, at once: recordings waiting for the network go when it is back.
    connect(&networkWatch_, &NetworkReturnWatch::networkReturned, this,
            [this] { launch(tickQueuedUploads(), "network returned"); });
    connect(&processingPollTimer_, &QTimer::timeout, this,
            [this] { launch(pollRemoteProcessingState(), "processing poll"); });
}

// disposed_ makes this a no-op after an explicit dispose.
RecorderController::~RecorderController() {
    if (!disposed_) dispose();
}

QCoro::Task<> RecorderController::runtimeEventsDrained() const {
    auto drained = runtimeEventQueue_.drained();
    co_await std::move(drained);
}

// ---- start-up and lifecycle ----

namespace {
constexpr std::chrono::milliseconds kNetworkWatchDelay{2000};
} // namespace

QCoro::Task<> RecorderController::bootstrap() {
    // isBusy_ stays true for the whole start-up, which also makes retrySignedInState return at
    // once until it ends.
    isBusy_ = true;
    notifyListeners();

    // Before anything is written into it: recordings and the account's e-mail live there.
    prepareAppSupportDirectory();
    auto open = database_.open();
    co_await std::move(open);

    // Guarded so that a second bootstrap on the same controller adds no second listener and does
    // not rerun the update start-up; the link and runtime subscriptions below are guarded the same
    // way.
    if (!updateListener_) {
        // Only re-notifies, so views of the update state rebuild; the guard is not passed here.
        updateListener_ = updateService_.addListener([this] { Q_EMIT changed(); });
        auto updates = updateService_.bootstrap();
        co_await std::move(updates);
    }

    choices_ = choicesStore_.read();
    // The microphone opens now rather than when the dashboard first shows: a new stream can take
    // a second or two to deliver, and a take begun in that time would start with silence. The
    // dashboard turns it off again if the window is not seen.
    if (!activeRecording_) {
        selectedMicrophone_ = choices_.microphone;
        recorderBridge_.setMicrophone(selectedMicrophone_);
        auto check = setLevelCheck(true);
        co_await std::move(check);
    }
    auto readSession = sessionStore_.read();
    session_ = co_await std::move(readSession);
    if (session_) telemetry_.setUser(session_->userId, session_->email);

    if (anotherInstanceRuns_) {
        // Its takes in progress and its uploads would look like a crash's leftovers here.
        qCInfo(lcUpload) << "Another instance runs: its recordings are left to it";
    } else {
        auto recover = recoverOrSayWhy();
        co_await std::move(recover);
    }
    {
        auto role = holdUploaderRole();
        co_await std::move(role);
        // Set once the attempt returns, whether or not the role was obtained.
        uploaderRoleTried_ = true;
    }
    // A long history would hold up the first picture: the rest follows once it is shown.
    auto newest = database_.getNewestRecordings(kFirstRecordingsPage);
    recentRecordings_ = co_await std::move(newest);
    // Fewer rows than the page size means the database had no more. A full page counts as
    // incomplete, because more may follow.
    recentRecordingsComplete_ = recentRecordings_.size() < static_cast<std::size_t>(kFirstRecordingsPage);

    if (session_) {
        // The dashboard must not wait on a server that does not answer: after a bound the start
        // goes on and the load finishes behind it.
        auto outcome = std::make_shared<StartLoad>();
        // The load and a timer race to open outcome->done, and start-up goes on as soon as either
        // opens it. If the timer wins, finished is still false, so late is set and the
        // not-answering message is shown; the load then clears that message and re-notifies when
        // it ends.
        startLoadRunning_ = true;
        startDetached(loadSignedInStateAtStart(*session_, outcome), "start-up load");
        QTimer::singleShot(startLoadBound_, this, [outcome] { outcome->done.open(); });
        co_await outcome->done.wait();
        if (!outcome->finished) {
            outcome->late = true;
            errorMessage_ = controller_text::kServiceNotAnswering;
        }
    }

    auto setup = refreshRecorderSetup();
    co_await std::move(setup);

    if (!incomingLinkSubscription_) {
        incomingLinkSubscription_ = appBridge_.incomingLinks();
        connect(incomingLinkSubscription_.get(), &IncomingLinkSubscription::link, this,
                [this](const QUrl &link) { launch(handleIncomingLink(link), "incoming link"); });
        // Nobody can act on a malformed event; the link is lost and only the log says so.
        connect(incomingLinkSubscription_.get(), &IncomingLinkSubscription::error, this,
                [](std::exception_ptr error) {
                    qCWarning(lcCore).noquote() << QString::fromStdString(describeException(error));
                });
    }
    // The connection is kept so dispose can break it. Events are not handled in the signal itself;
    // they go through enqueueRuntimeEvent.
    if (!runtimeEventSubscription_) {
        runtimeEventSubscription_ =
            connect(&recorderBridge_, &NativeRecorderBridge::event, this,
                    [this](const RecorderRuntimeEvent &event) { enqueueRuntimeEvent(event); });
    }

    // A link that launched the program is handled inside start-up, after the session and the
    // recorder setup are loaded and the subscriptions exist.
    auto consume = appBridge_.consumePendingIncomingLink();
    const std::optional<QUrl> launchLink = co_await std::move(consume);
    if (launchLink) {
        auto handled = handleIncomingLink(*launchLink);
        co_await std::move(handled);
    }

    // The timers start last, so no upload tick or processing poll overlaps start-up.
    startBackgroundTimers();
    isBusy_ = false;
    notifyListeners();
}

QCoro::Task<> RecorderController::loadSignedInStateAtStart(AuthSession session, std::shared_ptr<StartLoad> outcome) {
    QPointer<RecorderController> self(this);
    // The epoch is read before anything is awaited. When signedOutSince(epoch) is true at the end,
    // the outcome is not applied to whatever state followed.
    const std::uint64_t epoch = sessionEpoch_;
    std::exception_ptr failure;
    try {
        auto load = loadAuthenticatedState(session);
        co_await std::move(load);
        if (!self) co_return;
        // Skipped when a queue pass is already running, so two passes do not overlap.
        if (!queuePassRunning_) {
            auto uploads = resumeQueuedUploads();
            co_await std::move(uploads);
        }
        auto logged = track(TelemetryEvent::recoveryRestored, nullptr);
        co_await std::move(logged);
    } catch (...) {
        failure = std::current_exception();
    }
    // Checked again after the catch: the controller may have been destroyed while any await above
    // was pending.
    if (!self) co_return;
    // Clears the message only if it is still the one start-up set, so a newer message is kept.
    if (outcome->late && errorMessage_ == controller_text::kServiceNotAnswering) errorMessage_.reset();
    if (!signedOutSince(epoch)) {
        auto applied = applySignedInStateFailure(failure);
        co_await std::move(applied);
    }
    startLoadRunning_ = false;
    // finished is set before done opens, so a bootstrap still waiting sees it and does not mark
    // the load late. The notification is needed only when late, because otherwise bootstrap
    // notifies when it ends.
    outcome->finished = true;
    if (outcome->late) notifyListeners();
    outcome->done.open();
}

QCoro::Task<> RecorderController::applySignedInStateFailure(std::exception_ptr failure) {
    // The flag is cleared first, so a success leaves it false. A 401 or 403 signs out locally with
    // the expired-session reason. Any other failure becomes errorMessage_, and only a retryable
    // one sets the flag and records that exact text, so a later success can clear it.
    signedInStateMissing_ = false;
    if (!failure) co_return;
    if (isAuthRejection(failure)) {
        auto signOut = signOutLocally();
        co_await std::move(signOut);
        showSignOutReason(controller_text::kSessionExpired);
        co_return;
    }
    errorMessage_ = describeError(failure);
    // No answer, refused, timed out, busy: the tick tries again, and the message goes once it
    // works.
    signedInStateMissing_ = isWorthRetrying(failure);
    if (signedInStateMissing_) signedInStateError_ = errorMessage_;
    // Offline the campaign chosen last time is offered, so recording can go on; its upload
    // waits for the network like any other.
    if (signedInStateMissing_ && campaigns_.empty() && choices_.campaign) {
        campaigns_ = {*choices_.campaign};
        selectedCampaign_ = choices_.campaign;
    }
}

QCoro::Task<> RecorderController::retrySignedInState() {
    // Runs only when the state is missing, no start-up load is running, a session exists and
    // nothing keeps the controller busy.
    if (!signedInStateMissing_ || startLoadRunning_ || !session_ || isBusy_) co_return;
    const std::uint64_t epoch = sessionEpoch_;
    std::exception_ptr failure;
    try {
        auto load = loadAuthenticatedState(*session_);
        co_await std::move(load);
    } catch (...) {
        failure = std::current_exception();
    }
    if (signedOutSince(epoch)) co_return;
    // A success clears the error only while it is still the text the failed load left.
    if (!failure && errorMessage_ == signedInStateError_) errorMessage_.reset();
    // A retryable failure leaves the flag and the message as they were for the next tick.
    if (failure && isWorthRetrying(failure)) co_return; // still away, or busy
    auto applied = applySignedInStateFailure(failure);
    co_await std::move(applied);
    // After a success the recorder setup is refreshed too, as at start-up.
    if (!failure) {
        auto setup = refreshRecorderSetup();
        co_await std::move(setup);
    }
    notifyListeners();
}

void RecorderController::notifyListeners() {
    if (disposed_) return;
    // Recomputed on every notification, so the update service is blocked from installing during a
    // take or an upload.
    updateService_.setInstallGuard(canInstallUpdateNow());
    // Every change passes here, so the inhibitor follows the state without a call at each step.
    const bool taking = activeRecording_ && (activeRecording_->status == RecordingStatus::recording ||
                                             activeRecording_->status == RecordingStatus::paused);
    // Covers uploads running in the background and the queue pass alike.
    const bool sending = backgroundUploads_ > 0 || queuePassRunning_;
    // A take keeps the screen awake too; an upload only keeps the computer from sleeping, so the
    // screen still locks during a long one.
    sleepInhibitor_.setHeld(taking || sending,
                            taking ? QStringLiteral("Recording a session")
                                   : QStringLiteral("Uploading a recording"),
                            /*idleToo=*/taking);
    Q_EMIT changed();
}

void RecorderController::startBackgroundTimers() {
    uploadTickTimer_.start();
    // After the first picture: nothing waits for the network's return in the first seconds
    // that the queue pass of start-up does not cover, and a failed upload starts it at once.
    networkWatch_.startAfter(kNetworkWatchDelay);
    processingPollTimer_.start();
}

void RecorderController::dispose() {
    if (disposed_) return;
    // Another window takes the upload queue over on its next tick.
    uploaderRole_.release();
    elapsedTimer_.stop();
    uploadTickTimer_.stop();
    processingPollTimer_.stop();
    if (incomingLinkSubscription_) {
        incomingLinkSubscription_->cancel();
        incomingLinkSubscription_.reset();
    }
    disconnect(runtimeEventSubscription_);
    if (updateListener_) {
        updateService_.removeListener(*updateListener_);
        updateListener_.reset();
    }
    updateService_.dispose();
    disconnect(this, &RecorderController::changed, nullptr, nullptr);
    disposed_ = true;
}

// An HTTP error with a status gives a fixed sentence ending in the code, such as "HTTP 502.".
// Without a status it falls through to the user-text lookup, and then to the raw description.
std::string RecorderController::describeError(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const HttpRequestError &e) {
        if (e.statusCode())
            return "Quillmark API request failed with HTTP " + std::to_string(*e.statusCode()) +
                   ".";
    } catch (...) {
    }
    // Type names, a library's wording and errno go to the log; the user reads what to do.
    if (const auto text = userTextFor(error)) {
        qCWarning(lcCore).noquote()
            << "shown as a sentence:" << QString::fromStdString(describeException(error));
        return *text;
    }
    return describeException(error);
}

// ---- runtime events ----

void RecorderController::enqueueRuntimeEvent(RecorderRuntimeEvent event) {
    // The event is copied into the lambda. runtimeEventQueue_ decides when it runs, and the
    // chained task is started detached.
    auto link = runtimeEventQueue_.run([this, event] { return runQueuedRuntimeEvent(event); });
    startDetached(std::move(link), "runtime event");
}

QCoro::Task<> RecorderController::runQueuedRuntimeEvent(RecorderRuntimeEvent event) {
    // reportingFailure shows an exception from the handler as errorMessage_ instead of letting it
    // out of the queued task.
    auto handled = reportingFailure(handleRuntimeEvent(std::move(event)));
    co_await std::move(handled);
}

// ---- helpers ----

void RecorderController::launch(QCoro::Task<> task, const char *what) {
    // A failure in the detached task becomes errorMessage_. The QPointer stops a task that fails
    // after the controller is gone from touching it.
    QPointer<RecorderController> self(this);
    startDetached(std::move(task), what, [self](std::exception_ptr error) {
        if (!self) return;
        self->errorMessage_ = describeError(error);
        self->notifyListeners();
    });
}

QCoro::Task<> RecorderController::reloadRecentRecordings() {
    auto recent = database_.getRecentRecordings();
    recentRecordings_ = co_await std::move(recent);
    // After this read the list is marked complete, so loadRemainingRecordings does not read it
    // again.
    recentRecordingsComplete_ = true;
}

QCoro::Task<> RecorderController::reloadAndNotify() {
    auto reload = reloadRecentRecordings();
    co_await std::move(reload);
    notifyListeners();
}

QCoro::Task<> RecorderController::loadRemainingRecordings() {
    // Does nothing after dispose or once the full list has been read. Both the first-frame signal
    // and its fallback timer call it.
    if (disposed_ || recentRecordingsComplete_) co_return;
    auto shown = reloadAndNotify();
    co_await std::move(shown);
}

QCoro::Task<> RecorderController::track(TelemetryEvent event, nlohmann::ordered_json payload) {
    // A diagnostics line that cannot be written must not turn into the command's failure.
    try {
        auto logged = telemetry_.track(event, std::move(payload));
        co_await std::move(logged);
    } catch (const std::exception &e) {
        qCWarning(lcTelemetry) << "diagnostics event not written:" << e.what();
    }
}

// ---- updates ----

bool RecorderController::canInstallUpdateNow() const {
    // Blocked during a take still being captured, and while any listed recording is preparing its
    // upload or uploading. Recordings outside recentRecordings_ are not checked.
    if (activeRecording_ && isStillBeingCaptured(activeRecording_->status)) return false;
    for (const auto &recording : recentRecordings_) {
        if (recording.status == RecordingStatus::preparingUpload || recording.status == RecordingStatus::uploading)
            return false;
    }
    return true;
}

// Awaits the task and, on failure, shows its description and re-notifies. The exception is not
// rethrown, so the caller's task never fails for it.
QCoro::Task<> RecorderController::reportingFailure(QCoro::Task<> task) {
    std::exception_ptr failure;
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        errorMessage_ = describeError(failure);
        notifyListeners();
    }
}

// Sets busy, clears the error and notifies, then runs steps and returns any failure inside Outcome
// instead of throwing. isBusy_ is left set; clearing it is left to the caller.
QCoro::Task<RecorderController::Outcome> RecorderController::whileBusy(std::function<QCoro::Task<>()> steps) {
    isBusy_ = true;
    errorMessage_.reset();
    notifyListeners();
    std::exception_ptr failure;
    try {
        auto running = steps();
        co_await std::move(running);
    } catch (...) {
        failure = std::current_exception();
    }
    co_return Outcome{failure};
}

QCoro::Task<> RecorderController::checkForUpdates() {
    // Read before the check and passed to it, so an update found during a take or an upload is
    // only deferred; the status text says which case applies.
    const bool allowed = canInstallUpdateNow();
    errorMessage_.reset();
    statusMessage_ = allowed ? controller_text::kCheckingUpdates : controller_text::kCheckingUpdatesDeferred;
    notifyListeners();
    auto check = reportingFailure(updateService_.checkForUpdates(allowed));
    co_await std::move(check);
}

QCoro::Task<> RecorderController::installDeferredUpdate() {
    // Checked again at install time, because a take or an upload may have begun after the update
    // was deferred.
    if (!canInstallUpdateNow()) {
        statusMessage_ = controller_text::kInstallBlocked;
        notifyListeners();
        co_return;
    }
    std::exception_ptr failure;
    try {
        auto install = updateService_.installDeferredUpdate();
        co_await std::move(install);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        errorMessage_ = describeError(failure);
    } else {
        statusMessage_ = controller_text::kInstallingUpdate;
    }
    notifyListeners();
}

QCoro::Task<> RecorderController::setUpdateChannel(UpdateChannel channel) {
    errorMessage_.reset();
    statusMessage_.reset();
    notifyListeners();
    std::exception_ptr failure;
    try {
        auto change = updateService_.setUpdateChannel(channel);
        co_await std::move(change);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        errorMessage_ = describeError(failure);
    } else {
        statusMessage_ = "Desktop updates now follow the " + updateChannelToWire(channel) + " channel.";
    }
    notifyListeners();
}

QCoro::Task<> RecorderController::openWindowsUpdateTrack(UpdateChannel channel) {
    const auto installer = updateService_.config().windowsInstallerUrl(channel);
    // With no installer URL configured for this channel, only the error is shown and nothing is
    // opened.
    if (!installer) {
        errorMessage_ = std::string(channel == UpdateChannel::beta ? "Beta" : "Stable") +
                        " installer URL is not configured for Windows yet.";
        notifyListeners();
        co_return;
    }
    auto open = reportingFailure(appBridge_.openExternalUrl(*installer));
    co_await std::move(open);
}

// ---- QML entry points ----

void RecorderController::requestStartRecording(bool withAppAudio) {
    // true records the microphone plus app audio; false records the microphone only.
    launch(startRecording(withAppAudio ? CaptureMode::micPlusAppAudio : CaptureMode::micOnly), "start recording");
}
void RecorderController::requestPauseRecording() { launch(pauseRecording(), "pause recording"); }
void RecorderController::requestResumeRecording() { launch(resumeRecording(), "resume recording"); }
void RecorderController::requestStopRecording() { launch(stopRecording(), "stop recording"); }
void RecorderController::requestRefreshAppAudioSources() { launch(refreshAppAudioSources(), "refresh sources"); }
// An id that is not in the current list selects nothing (an empty optional) instead of being
// ignored.
void RecorderController::requestSelectAppAudioSource(const QString &sourceId) {
    std::optional<RecorderSource> found;
    for (const auto &source : appAudioSources_) {
        if (source.id == sourceId.toStdString()) {
            found = source;
            break;
        }
    }
    selectAppAudioSource(found);
}
void RecorderController::requestRememberCaptureMode(const QString &mode) {
    const std::string wanted = mode.toStdString();
    // Only the two known mode names are stored, and an unchanged mode is not written again.
    if (wanted != "micOnly" && wanted != "micPlusAppAudio") return;
    if (choices_.captureMode == wanted) return;
    choices_.captureMode = wanted;
    rememberChoices();
    notifyListeners();
}
void RecorderController::rememberChoices() { choicesStore_.write(choices_); }
void RecorderController::requestSelectMicrophone(const QString &deviceId) {
    // An empty id from QML means no particular device and is passed on as nullopt.
    launch(selectMicrophone(deviceId.isEmpty() ? std::nullopt : std::optional(deviceId.toStdString())),
           "select microphone");
}
void RecorderController::requestLevelCheck(bool on) { launch(setLevelCheck(on), "level check"); }
void RecorderController::requestRefreshInputDevices() {
    // The lambda takes the controller as a parameter rather than capturing it, so the pointer
    // lives in the coroutine frame and not in a lambda object that is destroyed when this
    // statement ends.
    launch([](RecorderController *self) -> QCoro::Task<> {
        auto refresh = self->refreshInputDevices();
        co_await std::move(refresh);
        self->notifyListeners();
    }(this), "refresh microphones");
}
// As with app audio sources, an unknown id selects no campaign.
void RecorderController::requestSelectCampaign(const QString &campaignId) {
    std::optional<CampaignSummary> found;
    for (const auto &campaign : campaigns_) {
        if (campaign.id == campaignId.toStdString()) {
            found = campaign;
            break;
        }
    }
    selectCampaign(found);
}
void RecorderController::requestBrowserSignIn() { launch(beginBrowserSignIn(), "browser sign-in"); }
void RecorderController::requestSignOut() { launch(signOut(), "sign out"); }
void RecorderController::requestRestartApp() { launch(restartApp(), "restart"); }
void RecorderController::requestOpenScreenRecordingSettings() {
    launch(openScreenRecordingSettings(), "screen recording settings");
}
void RecorderController::requestCheckForUpdates() { launch(checkForUpdates(), "update check"); }
void RecorderController::requestInstallDeferredUpdate() { launch(installDeferredUpdate(), "update install"); }
void RecorderController::requestSetUpdateChannel(const QString &wireName) {
    launch(setUpdateChannel(updateChannelFromWire(wireName.toStdString())), "update channel");
}
void RecorderController::requestOpenUpdateTrack(const QString &wireName) {
    launch(openWindowsUpdateTrack(updateChannelFromWire(wireName.toStdString())), "update track");
}
// Searches the listed recordings first, then the active take. An unknown id gives 0.
qint64 RecorderController::durationMsForRecording(const QString &recordingId) const {
    for (const auto &recording : recentRecordings_) {
        if (recording.id == recordingId.toStdString()) return durationMsForManifest(recording);
    }
    if (activeRecording_ && activeRecording_->id == recordingId.toStdString())
        return durationMsForManifest(*activeRecording_);
    return 0;
}

// ---- QML views ----

namespace {
QString qs(const std::string &text) { return QString::fromStdString(text); }
QVariant optionalQs(const std::optional<std::string> &text) { return text ? QVariant(qs(*text)) : QVariant(); }
// An absent value becomes an invalid QVariant, which QML reads as undefined.
QVariant optionalTime(const std::optional<Timestamp> &t) { return t ? QVariant(qs(formatIso8601(*t))) : QVariant(); }
QVariantMap campaignMap(const CampaignSummary &campaign) {
    return {{QStringLiteral("id"), qs(campaign.id)}, {QStringLiteral("name"), qs(campaign.name)}};
}
QVariantMap sourceMap(const RecorderSource &source) {
    return {{QStringLiteral("id"), qs(source.id)},
            {QStringLiteral("displayName"), qs(source.displayName)},
            {QStringLiteral("subtitle"), optionalQs(source.subtitle)}};
}
// The keys are the names the QML views read. Times are ISO 8601 text, and durations and sizes stay
// qint64 so they are not narrowed.
QVariantMap manifestMap(const RecordingManifest &m) {
    return {{QStringLiteral("id"), qs(m.id)},
            {QStringLiteral("campaignId"), qs(m.campaignId)},
            {QStringLiteral("captureMode"), qs(std::string(captureModeToDatabase(m.captureMode)))},
            {QStringLiteral("status"), qs(std::string(recordingStatusToDatabase(m.status)))},
            {QStringLiteral("createdAt"), qs(formatIso8601(m.createdAt))},
            {QStringLiteral("updatedAt"), qs(formatIso8601(m.updatedAt))},
            {QStringLiteral("startedAt"), optionalTime(m.startedAt)},
            {QStringLiteral("stoppedAt"), optionalTime(m.stoppedAt)},
            {QStringLiteral("totalDurationMs"), qint64(m.totalDurationMs)},
            {QStringLiteral("totalBytes"), qint64(m.totalBytes)},
            {QStringLiteral("chapterId"), optionalQs(m.chapterId)},
            {QStringLiteral("sourceDisplayName"), optionalQs(m.sourceDisplayName)},
            {QStringLiteral("failureMessage"), optionalQs(m.failureMessage)}};
}
} // namespace

QString RecorderController::platformText() const { return qs(platform_); }
QString RecorderController::appVersionText() const { return qs(appVersion_); }
QString RecorderController::webAppBaseUrlText() const { return qs(webAppBaseUrl_); }
QString RecorderController::apiBaseUrlText() const { return qs(apiBaseUrl_); }
QString RecorderController::authBaseUrlText() const { return qs(authBaseUrl_); }
QString RecorderController::sessionEmail() const { return session_ ? qs(session_->email) : QString(); }
// The reason is shown only while signed out; after a new sign-in it is hidden even though
// signOutReason_ stays set.
QString RecorderController::signOutReasonText() const {
    return signOutReason_ && !session_ ? qs(*signOutReason_) : QString();
}

// The same text goes into both fields, so it stays on the sign-in view after another message
// replaces the error.
void RecorderController::showSignOutReason(const char *reason) {
    errorMessage_ = reason;
    signOutReason_ = reason;
    notifyListeners();
}
QString RecorderController::pendingLaunchCampaignIdText() const {
    return pendingLaunchCampaignId_ ? qs(*pendingLaunchCampaignId_) : QString();
}
QVariantList RecorderController::campaignList() const {
    QVariantList list;
    for (const auto &campaign : campaigns_) list.append(campaignMap(campaign));
    return list;
}
QVariantList RecorderController::appAudioSourceList() const {
    QVariantList list;
    for (const auto &source : appAudioSources_) list.append(sourceMap(source));
    return list;
}
QVariantList RecorderController::inputDeviceList() const {
    QVariantList list;
    for (const auto &device : inputDevices_)
        list.append(QVariantMap{{QStringLiteral("id"), qs(device.id)}, {QStringLiteral("label"), qs(device.label)}});
    return list;
}
QVariantMap RecorderController::selectedCampaignMap() const {
    return selectedCampaign_ ? campaignMap(*selectedCampaign_) : QVariantMap();
}
QVariantMap RecorderController::selectedAppAudioSourceMap() const {
    return selectedAppAudioSource_ ? sourceMap(*selectedAppAudioSource_) : QVariantMap();
}
QVariantList RecorderController::recentRecordingList() const {
    QVariantList list;
    for (const auto &recording : recentRecordings_) list.append(manifestMap(recording));
    return list;
}
QVariantMap RecorderController::activeRecordingMap() const {
    return activeRecording_ ? manifestMap(*activeRecording_) : QVariantMap();
}
QVariant RecorderController::freeBytesValue() const { return freeBytes_ ? QVariant(qint64(*freeBytes_)) : QVariant(); }
QVariant RecorderController::storageWarningValue() const { return optionalQs(storageWarning_); }
QVariant RecorderController::statusMessageValue() const { return optionalQs(statusMessage_); }
QVariant RecorderController::errorMessageValue() const { return optionalQs(errorMessage_); }
// Read fresh from the update service on each call. The update listener's changed signal is what
// makes QML read it again.
QVariantMap RecorderController::updateStateMap() const {
    const DesktopUpdateState &state = updateService_.state();
    return {{QStringLiteral("currentVersion"), qs(state.currentVersion)},
            {QStringLiteral("currentChannel"), qs(updateChannelToWire(state.currentChannel))},
            {QStringLiteral("supportsAutomaticChecks"), state.supportsAutomaticChecks},
            {QStringLiteral("supportsManualCheck"), state.supportsManualCheck},
            {QStringLiteral("supportsInAppChannelSwitch"), state.supportsInAppChannelSwitch},
            {QStringLiteral("supportsGuidedTrackSwitch"), state.supportsGuidedTrackSwitch},
            {QStringLiteral("checking"), state.checking},
            {QStringLiteral("availableVersion"), optionalQs(state.availableVersion)},
            {QStringLiteral("deferredUpdateVersion"), optionalQs(state.deferredUpdateVersion)},
            {QStringLiteral("lastSuccessfulCheckAt"), optionalTime(state.lastSuccessfulCheckAt)},
            {QStringLiteral("message"), optionalQs(state.message)},
            {QStringLiteral("errorMessage"), optionalQs(state.errorMessage)}};
}

} // namespace quillmark
