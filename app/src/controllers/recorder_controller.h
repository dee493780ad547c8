#pragma once
// The single change-notifying model behind the screen: start-up and state, recording commands
// and capture events, browser sign-in and incoming links, update commands.
//
// Every command is an awaitable coroutine for C++ callers and has a fire-and-forget
// Q_INVOKABLE twin ("request…") for QML. Commands report their outcome in `errorMessage` or
// `statusMessage`; nothing throws out of a command into the event loop.

#include <QCoro/QCoroTask>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/latch.h"
#include "core/serial_chain.h"
#include "models/auth_session.h"
#include "models/campaign_summary.h"
#include "models/capture_mode.h"
#include "models/input_device.h"
#include "models/recorder_runtime_event.h"
#include "models/recorder_source.h"
#include "models/recording_delete_messaging.h"
#include "models/recording_manifest.h"
#include "models/recording_segment.h"
#include "models/telemetry_event.h"
#include "models/update_channel.h"
#include "services/desktop_session.h"
#include "services/network_return_watch.h"
#include "services/quillmark_api_client.h"
#include "services/recorder_choices.h"
#include "services/recording_assembly_service.h"
#include "services/upload_queue_service.h"
#include "services/uploader_role.h"

namespace quillmark {

class AppBridge;
class DesktopUpdateService;
class IncomingLinkSubscription;
class NativeRecorderBridge;
class RecordingDatabase;
class SecureSessionStore;
class TelemetryService;

struct RecorderControllerDeps {
    AppBridge &appBridge;
    std::string appVersion;
    NativeRecorderBridge &recorderBridge;
    RecordingDatabase &database;
    DesktopUpdateService &updateService;
    std::string platform;
    SecureSessionStore &sessionStore;
    TelemetryService &telemetry;
    const Clock &clock = Clock::system();
    // How long a stop waits for the backend's "stopped" event.
    std::chrono::milliseconds stopWaitBound{2000};
    // How long start-up waits for the signed-in state (campaigns) before the dashboard shows;
    // the load goes on behind it.
    std::chrono::milliseconds startLoadBound{10000};
};

namespace controller_text {
inline constexpr const char *kSessionExpired = "Your Quillmark session expired. Sign in again in the browser.";
inline constexpr const char *kNeedCampaign = "Sign in and choose a campaign before recording.";
inline constexpr const char *kNeedSource = "Pick the desktop app whose audio should be captured before you start.";
inline constexpr const char *kFinishCurrent = "Finish the current recording before you start another one.";
inline constexpr const char *kPreflightFailed = "Recorder preflight failed.";
inline constexpr const char *kMicrophoneOnly = "Microphone only";
inline constexpr const char *kSourceLost = "The selected desktop audio source stopped producing audio.";
inline constexpr const char *kCaptureEnded =
    "This recording stopped by itself and cannot go on. Press Done to keep what was recorded.";
inline constexpr const char *kBridgeError = "Recorder bridge error";
inline constexpr const char *kFinishSignIn =
    "Finish sign in in your browser. Quillmark Recorder will return here automatically.";
inline constexpr const char *kSignInIncomplete = "Browser sign in did not complete.";
inline constexpr const char *kCallbackMissingData = "Quillmark Recorder sign in callback was missing required data.";
inline constexpr const char *kSignInRejected = "Quillmark browser sign in was rejected. Please try again.";
inline constexpr const char *kCampaignPreselected = "Campaign preselected from the Quillmark handoff page.";
inline constexpr const char *kCampaignRestoredLater = "Campaign selection will be restored after sign in.";
inline constexpr const char *kServiceNotAnswering =
    "Quillmark is not answering yet. Your recordings are kept on this computer; it is tried again in the background.";
inline constexpr const char *kCheckingUpdates = "Checking for desktop updates.";
inline constexpr const char *kCheckingUpdatesDeferred =
    "Checking for updates. Installation will wait until recording and uploads are safe to interrupt.";
inline constexpr const char *kInstallingUpdate = "Installing the downloaded update.";
inline constexpr const char *kInstallBlocked =
    "Finish the active recording or upload before installing the downloaded update.";
// Opens the Screen Recording section of the macOS privacy settings.
inline constexpr const char *kScreenRecordingSettingsUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
} // namespace controller_text

// PKCE helpers, public for their tests.
namespace pkce {
// 32 secure random bytes as unpadded Base64url: 43 characters.
std::string createVerifier();
// Unpadded Base64url of SHA-256(verifier).
std::string challenge(const std::string &verifier);
// A query component: unreserved characters kept, space as "+", the rest percent-encoded UTF-8.
std::string encodeQueryComponent(const std::string &text);
// The authorization request for `authBaseUrl`, with its parameters in their fixed order.
std::string buildBrowserAuthUrl(const std::string &authBaseUrl, const std::string &codeChallenge,
                                const std::string &state);
} // namespace pkce

class RecorderController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString platform READ platformText CONSTANT)
    // The capture mode chosen last time ("micOnly" or "micPlusAppAudio"), for the mode choice.
    Q_PROPERTY(QString preferredCaptureMode READ preferredCaptureModeText NOTIFY changed)
    Q_PROPERTY(QString appVersion READ appVersionText CONSTANT)
    Q_PROPERTY(QString webAppBaseUrl READ webAppBaseUrlText NOTIFY changed)
    Q_PROPERTY(QString apiBaseUrl READ apiBaseUrlText NOTIFY changed)
    Q_PROPERTY(QString authBaseUrl READ authBaseUrlText NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QString sessionEmail READ sessionEmail NOTIFY changed)
    // Why the user was signed out without asking (empty otherwise); it stays until they sign in.
    Q_PROPERTY(QString signOutReason READ signOutReasonText NOTIFY changed)
    Q_PROPERTY(bool signInPending READ signInPending NOTIFY changed)
    Q_PROPERTY(QString pendingLaunchCampaignId READ pendingLaunchCampaignIdText NOTIFY changed)
    Q_PROPERTY(QVariantList campaigns READ campaignList NOTIFY changed)
    // Signed in, but the campaigns have not come (yet): the service does not answer.
    Q_PROPERTY(bool campaignsUnavailable READ campaignsUnavailable NOTIFY changed)
    Q_PROPERTY(QVariantList appAudioSources READ appAudioSourceList NOTIFY changed)
    Q_PROPERTY(QVariantMap selectedCampaign READ selectedCampaignMap NOTIFY changed)
    Q_PROPERTY(QVariantMap selectedAppAudioSource READ selectedAppAudioSourceMap NOTIFY changed)
    // The microphones, each {id, label}; the system's default is not among them.
    Q_PROPERTY(QVariantList inputDevices READ inputDeviceList NOTIFY changed)
    // The chosen microphone's id; empty for the system's default.
    Q_PROPERTY(QString selectedMicrophone READ selectedMicrophoneText NOTIFY changed)
    Q_PROPERTY(QVariantList recentRecordings READ recentRecordingList NOTIFY changed)
    Q_PROPERTY(QVariantMap activeRecording READ activeRecordingMap NOTIFY changed)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY changed)
    Q_PROPERTY(double inputLevel READ inputLevel NOTIFY changed)
    Q_PROPERTY(QVariant freeBytes READ freeBytesValue NOTIFY changed)
    Q_PROPERTY(QVariant storageWarning READ storageWarningValue NOTIFY changed)
    Q_PROPERTY(QVariant statusMessage READ statusMessageValue NOTIFY changed)
    Q_PROPERTY(QVariant errorMessage READ errorMessageValue NOTIFY changed)
    Q_PROPERTY(bool canInstallUpdateNow READ canInstallUpdateNow NOTIFY changed)
    // Recording id → bytes of its audio sent so far, for the uploads running now.
    Q_PROPERTY(QVariantMap uploadProgress READ uploadProgressMap NOTIFY changed)
    // The update service's state for the updates dialog and the gear menu.
    Q_PROPERTY(QVariantMap updateState READ updateStateMap NOTIFY changed)

public:
    explicit RecorderController(RecorderControllerDeps deps, QObject *parent = nullptr);
    ~RecorderController() override;

    // ---- state (C++ view) ----
    const std::string &platform() const { return platform_; }
    const std::string &appVersion() const { return appVersion_; }
    const std::string &webAppBaseUrl() const { return webAppBaseUrl_; }
    const std::string &apiBaseUrl() const { return apiBaseUrl_; }
    const std::string &authBaseUrl() const { return authBaseUrl_; }
    const std::optional<AuthSession> &session() const { return session_; }
    const std::vector<CampaignSummary> &campaigns() const { return campaigns_; }
    const std::vector<RecorderSource> &appAudioSources() const { return appAudioSources_; }
    const std::optional<CampaignSummary> &selectedCampaign() const { return selectedCampaign_; }
    const std::optional<RecorderSource> &selectedAppAudioSource() const { return selectedAppAudioSource_; }
    const std::vector<InputDevice> &inputDevices() const { return inputDevices_; }
    const std::optional<std::string> &selectedMicrophone() const { return selectedMicrophone_; }
    bool levelCheckWanted() const { return levelCheckWanted_; }
    const std::vector<RecordingManifest> &recentRecordings() const { return recentRecordings_; }
    // False from start-up until the rest of a long history has been read (see
    // loadRemainingRecordings).
    bool recentRecordingsComplete() const { return recentRecordingsComplete_; }
    const std::optional<RecordingManifest> &activeRecording() const { return activeRecording_; }
    const std::optional<std::string> &pendingLaunchCampaignId() const { return pendingLaunchCampaignId_; }
    bool isBusy() const { return isBusy_; }
    double inputLevel() const { return inputLevel_; }
    const std::optional<std::int64_t> &freeBytes() const { return freeBytes_; }
    const std::optional<std::string> &storageWarning() const { return storageWarning_; }
    const std::optional<std::string> &statusMessage() const { return statusMessage_; }
    const std::optional<std::string> &errorMessage() const { return errorMessage_; }
    bool signedIn() const { return session_.has_value(); }
    bool campaignsUnavailable() const {
        return session_ && (signedInStateMissing_ || startLoadRunning_);
    }
    bool signInPending() const { return pendingAuthState_.has_value(); }
    bool elapsedTimerActive() const { return elapsedTimer_.isActive(); }
    bool backgroundTimersActive() const { return uploadTickTimer_.isActive() && processingPollTimer_.isActive(); }
    bool isDisposed() const { return disposed_; }
    // Bytes sent of the running upload of a recording, if one runs.
    std::optional<qint64> uploadBytesSent(const std::string &recordingId) const;
    // Completes once every runtime event received so far has been handled.
    QCoro::Task<> runtimeEventsDrained() const;

    // ---- start-up and lifecycle ----
    QCoro::Task<> bootstrap();
    // Another instance of the program already runs: the recordings it is capturing or
    // uploading are its own, so start-up does not recover them. Set before bootstrap().
    void setAnotherInstanceRuns(bool runs) { anotherInstanceRuns_ = runs; }
    // Start-up reads only the newest recordings, enough for the first picture of the
    // dashboard; the composition root calls this once that picture is on screen. Does nothing
    // once any full read has happened.
    QCoro::Task<> loadRemainingRecordings();
    // How many recordings start-up reads before the dashboard is shown.
    static constexpr int kFirstRecordingsPage = 100;
    void notifyListeners();
    void startBackgroundTimers();
    // Reports that the network came back; a queue pass then starts at once (see
    // NetworkReturnWatch). Exposed so that tests can report changes themselves.
    NetworkReturnWatch &networkWatch() { return networkWatch_; }
    // Held from the start of a take to its end (paused counts) and while an upload sends.
    const SleepInhibitor &sleepInhibitor() const { return sleepInhibitor_; }
    const RecorderChoices &choices() const { return choices_; }
    QString preferredCaptureModeText() const {
        return QString::fromStdString(choices_.captureMode.value_or("micOnly"));
    }
    void dispose();
    static std::string describeError(std::exception_ptr error);

    // ---- recording ----
    QCoro::Task<> startRecording(CaptureMode mode);
    QCoro::Task<> pauseRecording();
    QCoro::Task<> resumeRecording();
    QCoro::Task<> stopRecording();
    // Closing the app during a take: a start or stop already running is waited for (two stops
    // at once would take each other's "stopped"), then a take still being captured is stopped
    // like "Done". The next start queues it for upload.
    QCoro::Task<> stopForQuit();
    QCoro::Task<> refreshAppAudioSources();
    QCoro::Task<> refreshRecorderSetup();
    void selectAppAudioSource(std::optional<RecorderSource> source);
    QCoro::Task<> refreshInputDevices();
    // None: the system's default input. Remembered for the next start.
    QCoro::Task<> selectMicrophone(std::optional<std::string> deviceId);
    // The idle level check of the chosen microphone, on while the window can be seen.
    QCoro::Task<> setLevelCheck(bool on);
    std::int64_t durationMsForManifest(const RecordingManifest &manifest) const;
    QCoro::Task<> handleRuntimeEvent(RecorderRuntimeEvent event);
    void startElapsedTimer();
    void stopElapsedTimer();

    // ---- sign-in and links ----
    QCoro::Task<> beginBrowserSignIn();
    QCoro::Task<> handleIncomingLink(QUrl uri);
    QCoro::Task<> handleAuthCallback(QUrl uri);
    void handleLaunchLink(const QUrl &uri);
    QCoro::Task<> loadAuthenticatedState(AuthSession session);
    // After a request made with `used` was refused (401/403): renews the session once with its
    // refresh token. True when a newer session is in place to try again with (also when another
    // request renewed it meanwhile). A refresh the sign-in service refuses signs out and asks
    // the user to sign in again; a refresh that cannot reach it leaves the session as it is.
    QCoro::Task<bool> renewSessionAfter(std::exception_ptr failure, AuthSession used);
    struct Renewal {
        bool renewed = false;
        // Why a renewal that was not refused did not happen (the service busy or unreachable).
        std::exception_ptr failure;
    };
    // The one way the session is renewed, in this process (one at a time, the others wait for
    // it and share its result) and across running instances (a lock beside the stored session;
    // the stored session is read again first, and again after a refusal). Only a refusal of the
    // newest refresh token signs out, with the reason shown until the user acts on it.
    QCoro::Task<Renewal> renewSession(AuthSession used);
    QCoro::Task<Renewal> renewSessionShared(AuthSession used, std::uint64_t epoch, bool *refused);
    // Signed out by the service: the reason is an error now and stays on the dashboard.
    void showSignOutReason(const char *reason);
    QString signOutReasonText() const;
    QCoro::Task<> signOut();
    void selectCampaign(std::optional<CampaignSummary> campaign);
    QCoro::Task<> restartApp();
    QCoro::Task<> openScreenRecordingSettings();

    // ---- uploads, recovery, chapter tracking ----
    QCoro::Task<> recoverInterruptedRecordings();
    QCoro::Task<> resumeQueuedUploads();
    // True while this window sends the shared upload queue, taking the role when it is free.
    QCoro::Task<bool> holdUploaderRole();
    QCoro::Task<> tickQueuedUploads();
    // Loads the signed-in state after start-up could not (no answer, refused, time-out);
    // called by the tick until it succeeds.
    QCoro::Task<> retrySignedInState();
    QCoro::Task<> uploadStoppedRecording();
    QCoro::Task<> uploadRecordingInBackground(AuthSession session, RecordingManifest manifest);
    QCoro::Task<> retryUpload(RecordingManifest manifest);
    QCoro::Task<> deleteRecording(RecordingManifest manifest);
    QCoro::Task<> discardStoppedRecording();
    QCoro::Task<> pollRemoteProcessingState();
    QCoro::Task<> openChapter(RecordingManifest manifest);
    QCoro::Task<> openDiagnosticsFolder();
    // Completes once no upload started in the background is running.
    QCoro::Task<> backgroundUploadsDrained();

    // ---- updates ----
    bool canInstallUpdateNow() const;
    QCoro::Task<> checkForUpdates();
    QCoro::Task<> installDeferredUpdate();
    QCoro::Task<> setUpdateChannel(UpdateChannel channel);
    QCoro::Task<> openWindowsUpdateTrack(UpdateChannel channel);

    // ---- QML entry points: start the command without waiting ----
    Q_INVOKABLE void requestStartRecording(bool withAppAudio);
    Q_INVOKABLE void requestRememberCaptureMode(const QString &mode);
    Q_INVOKABLE void requestPauseRecording();
    Q_INVOKABLE void requestResumeRecording();
    Q_INVOKABLE void requestStopRecording();
    Q_INVOKABLE void requestRefreshAppAudioSources();
    Q_INVOKABLE void requestSelectAppAudioSource(const QString &sourceId);
    Q_INVOKABLE void requestSelectCampaign(const QString &campaignId);
    // "" for the system's default.
    Q_INVOKABLE void requestSelectMicrophone(const QString &deviceId);
    Q_INVOKABLE void requestLevelCheck(bool on);
    // Lists the microphones again (one plugged in since start-up appears).
    Q_INVOKABLE void requestRefreshInputDevices();
    Q_INVOKABLE void requestBrowserSignIn();
    Q_INVOKABLE void requestSignOut();
    Q_INVOKABLE void requestRestartApp();
    Q_INVOKABLE void requestOpenScreenRecordingSettings();
    Q_INVOKABLE void requestCheckForUpdates();
    Q_INVOKABLE void requestInstallDeferredUpdate();
    Q_INVOKABLE void requestSetUpdateChannel(const QString &wireName);
    Q_INVOKABLE void requestOpenUpdateTrack(const QString &wireName);
    Q_INVOKABLE qint64 durationMsForRecording(const QString &recordingId) const;
    Q_INVOKABLE void requestUploadStoppedRecording();
    Q_INVOKABLE void requestDiscardStoppedRecording();
    Q_INVOKABLE void requestRetryUpload(const QString &recordingId);
    Q_INVOKABLE void requestDeleteRecording(const QString &recordingId);
    Q_INVOKABLE void requestOpenChapter(const QString &recordingId);
    Q_INVOKABLE void requestOpenDiagnosticsFolder();
    Q_INVOKABLE void requestRemainingRecordings();
    // {actionLabel, title, body, confirmLabel}; empty for an unknown id.
    Q_INVOKABLE QVariantMap recordingDeleteCopy(const QString &recordingId) const;
    Q_INVOKABLE bool hasUploadedQuillmarkBackup(const QString &recordingId) const;

Q_SIGNALS:
    void changed();

private:
    // Awaits `task`; its failure becomes errorMessage (through describeError) instead of
    // reaching the caller.
    QCoro::Task<> reportingFailure(QCoro::Task<> task);
    // The start of a command that keeps the others out: busy, the old error cleared, listeners
    // told; then `steps` is called and awaited (a task starts when it is made, so it is made
    // here, after the state changed). Completes with its failure, if any, still busy: the
    // caller words the failure, then ends the busy state.
    // (A task cannot carry an exception_ptr as its result, hence the wrapper.)
    struct Outcome {
        std::exception_ptr failure;
    };
    QCoro::Task<Outcome> whileBusy(std::function<QCoro::Task<>()> steps);
    // QML views of the state.
    QString platformText() const;
    QString appVersionText() const;
    QString webAppBaseUrlText() const;
    QString apiBaseUrlText() const;
    QString authBaseUrlText() const;
    QString sessionEmail() const;
    QString pendingLaunchCampaignIdText() const;
    QVariantList campaignList() const;
    QVariantList appAudioSourceList() const;
    QVariantList inputDeviceList() const;
    QString selectedMicrophoneText() const { return QString::fromStdString(selectedMicrophone_.value_or("")); }
    QVariantMap selectedCampaignMap() const;
    QVariantMap selectedAppAudioSourceMap() const;
    QVariantList recentRecordingList() const;
    QVariantMap activeRecordingMap() const;
    QVariant freeBytesValue() const;
    QVariant storageWarningValue() const;
    QVariant statusMessageValue() const;
    QVariant errorMessageValue() const;
    QVariantMap uploadProgressMap() const;
    QVariantMap updateStateMap() const;

    const RecordingManifest *findRecording(const QString &recordingId) const;
    void startBackgroundUpload(AuthSession session, RecordingManifest manifest);
    QCoro::Task<> countedBackgroundUpload(AuthSession session, RecordingManifest manifest);
    void recordUploadProgress(const std::string &recordingId, qint64 sent);

    void launch(QCoro::Task<> task, const char *what);
    void enqueueRuntimeEvent(RecorderRuntimeEvent event);
    QCoro::Task<> runQueuedRuntimeEvent(RecorderRuntimeEvent event);
    QCoro::Task<> startRecordingSteps(CaptureMode mode);
    QCoro::Task<> pauseRecordingSteps(RecordingManifest atStart);
    QCoro::Task<> resumeRecordingSteps(RecordingManifest atStart);
    QCoro::Task<> stopRecordingSteps(RecordingManifest atStart);
    QCoro::Task<> queueStoppedRecording(AuthSession session);
    QCoro::Task<> exchangeCallback(std::string code);
    QCoro::Task<> reloadRecentRecordings();
    // Reloads the list and tells the views.
    QCoro::Task<> reloadAndNotify();
    QCoro::Task<> track(TelemetryEvent event, nlohmann::ordered_json payload);
    QCoro::Task<> handleSegmentSealed(RecorderRuntimeEvent event);
    QCoro::Task<> handleInterrupted(RecorderRuntimeEvent event);
    // Milliseconds since liveSegmentStartedAt (0 without it).
    std::int64_t liveMs() const;
    // Adds the running stretch, up to `until` (now without it), to heldRecordedMs_ and ends it.
    void holdLiveTime(std::optional<Timestamp> until = std::nullopt);
    QCoro::Task<> signOutLocally();
    // Start-up recovery that cannot finish (a full disk) says why instead of keeping the
    // dashboard away.
    QCoro::Task<> recoverOrSayWhy();
    // Writes the sealed segments and the take's row that a full disk kept from the database.
    QCoro::Task<> storeWhatIsBehind();
    // Whether a sign-out came since `epoch` was read: what a request begun before it brings back
    // belongs to a session that is over and must not show or be stored.
    bool signedOutSince(std::uint64_t epoch) const { return epoch != sessionEpoch_; }
    void applyCampaignSelection();
    bool hasInputDevice(const std::string &id) const;
    void applySourceList(std::vector<RecorderSource> sources, bool keepOldValue);

    RecordingDatabase &database_;
    QuillmarkApiClient apiClient_;
    SecureSessionStore &sessionStore_;
    AppBridge &appBridge_;
    NativeRecorderBridge &recorderBridge_;
    DesktopUpdateService &updateService_;
    TelemetryService &telemetry_;
    const Clock &clock_;
    RecordingAssemblyService assembly_;
    UploadQueueService uploadQueue_;
    const std::chrono::milliseconds stopWaitBound_;
    const std::chrono::milliseconds startLoadBound_;
    // The signed-in state could not be loaded for a network reason: the tick tries again.
    bool signedInStateMissing_ = false;
    std::optional<std::string> signedInStateError_;
    bool startLoadRunning_ = false;
    struct StartLoad {
        Latch done;
        bool finished = false;
        bool late = false;
    };
    QCoro::Task<> loadSignedInStateAtStart(AuthSession session, std::shared_ptr<StartLoad> outcome);
    QCoro::Task<> applySignedInStateFailure(std::exception_ptr failure);
    const std::string platform_;
    const std::string appVersion_;
    std::string webAppBaseUrl_;
    std::string apiBaseUrl_;
    std::string authBaseUrl_;

    QMetaObject::Connection runtimeEventSubscription_;
    std::unique_ptr<IncomingLinkSubscription> incomingLinkSubscription_;
    std::optional<QMetaObject::Connection> updateListener_;
    SerialChain runtimeEventQueue_;
    std::optional<Latch> stopCompleter_;
    QTimer elapsedTimer_;
    QTimer uploadTickTimer_;
    NetworkReturnWatch networkWatch_;
    RecorderChoicesStore choicesStore_;
    RecorderChoices choices_;
    void rememberChoices();
    SleepInhibitor sleepInhibitor_;
    DesktopNotifier notifier_;
    QTimer processingPollTimer_;
    std::optional<Timestamp> liveSegmentStartedAt_;
    // Recorded time of the active take that no sealed segment holds yet, up to its last pause.
    std::int64_t heldRecordedMs_ = 0;
    // What of the take in progress could not be stored yet (a full disk): kept until it can.
    std::vector<RecordingSegment> unsavedSegments_;
    bool takeRowBehind_ = false;
    std::optional<std::string> pendingLaunchCampaignId_;
    std::optional<std::string> pendingPkceVerifier_;
    std::optional<std::string> pendingAuthState_;
    std::optional<AuthSession> session_;
    std::uint64_t sessionEpoch_ = 0; // counts sign-outs
    std::vector<CampaignSummary> campaigns_;
    std::vector<RecorderSource> appAudioSources_;
    std::vector<InputDevice> inputDevices_;
    std::optional<std::string> selectedMicrophone_;
    bool levelCheckWanted_ = false;
    std::optional<CampaignSummary> selectedCampaign_;
    std::optional<RecorderSource> selectedAppAudioSource_;
    std::vector<RecordingManifest> recentRecordings_;
    bool recentRecordingsComplete_ = true;
    std::optional<RecordingManifest> activeRecording_;
    bool isBusy_ = false;
    double inputLevel_ = 0;
    std::optional<std::int64_t> freeBytes_;
    std::optional<std::string> storageWarning_;
    std::optional<std::string> statusMessage_;
    std::optional<std::string> errorMessage_;
    std::map<std::string, qint64> uploadProgress_;
    int backgroundUploads_ = 0;
    std::optional<Latch> backgroundUploadsIdle_;
    bool queuePassRunning_ = false;
    bool pollRunning_ = false;
    bool disposed_ = false;
    // A session renewal in flight; others that meet a refusal meanwhile wait for it.
    std::optional<Latch> renewing_;
    std::optional<std::string> signOutReason_;
    // The active take's capture ended by itself (its file could not be written): it cannot resume.
    bool captureEnded_ = false;
    bool anotherInstanceRuns_ = false;
    UploaderRole uploaderRole_;
    bool uploaderRoleTried_ = false;
};

} // namespace quillmark
