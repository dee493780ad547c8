// The recorder controller without a window: fake host handlers on a real message bus, a fake
// capture backend, and the real dev server for sign-in and the API.

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSysInfo>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include <sys/stat.h>
#include <vector>

#include "app/composition_root.h"
#include "controllers/recorder_controller.h"
#include "core/http_errors.h"
#include "devserver_support.h"
#include "engine/binary_messenger.h"
#include "engine/channel_errors.h"
#include "engine/errors.h"
#include "engine/event_channel.h"
#include "engine/method_channel.h"
#include "services/api_replies.h"
#include "services/app_bridge.h"
#include "services/desktop_update_service.h"
#include "services/native_recorder_bridge.h"
#include "services/recorder_settings_store.h"
#include "services/recording_database.h"
#include "services/secure_session_store.h"
#include "services/secure_storage.h"
#include "services/telemetry_service.h"
#include "services/uploader_role.h"
#include "support/test_support.h"
#include "upload_support.h"

using namespace quillmark;
using namespace std::chrono;
namespace dev = quillmark::test;

namespace {

// The time the test clock starts at. kSealedAt is one minute later and is the sealed time that
// lastSealedAt must parse back to.
const Timestamp kStart = sys_days{2026y / 1 / 5} + 9h + 30min;
const std::string kSealedAt = "2026-01-05T09:31:00.000Z";

// A capture backend scripted by the test. Stop seals one segment and reports "stopped" inside
// the call, as the real backend does.
QCoro::Task<> nextChange(RecorderController *controller) {
    co_await qCoro(controller, &RecorderController::changed);
}

// A capture backend driven by the test. It records each command in `calls`, returns the scripted
// preflight, storage, sources and microphones, and can charge time for each command on a
// ManualClock.
class FakeBackend : public RecorderBackend {
public:
    // Records each source id the preflight is asked about, so a test can see which app source the
    // controller sent.
    QCoro::Task<ValueMap> runPreflight(CaptureMode, std::optional<std::string> sourceId) override {
        preflightSourceIds.push_back(sourceId);
        co_return preflight;
    }
    // Records the call before it can fail, so a refused start still shows up in `calls`.
    QCoro::Task<> startRecording(CaptureMode, std::string recordingId, std::optional<std::string>) override {
        calls.push_back("start");
        // Throws before startedId is set, so the controller sees a failed start and no recording
        // begins.
        if (startFailure) throw StateError(*startFailure);
        // The time a real capture engine takes to get going.
        if (clock) clock->advance(startTakes);
        // The id the controller chose for the recording; tests compare it with the manifest the
        // controller keeps.
        startedId = recordingId;
        co_return;
    }
    QCoro::Task<> pauseRecording() override {
        calls.push_back("pause");
        if (clock) clock->advance(pauseTakes);
        co_return;
    }
    QCoro::Task<> resumeRecording() override {
        calls.push_back("resume");
        if (clock) clock->advance(resumeTakes);
        co_return;
    }
    // A stop charges stopTakes on the clock, then emits segment_sealed and, unless reportsStopped
    // is false, stopped. Both are emitted before the call returns; the controller only handles
    // them once events are delivered.
    QCoro::Task<> stopRecording() override {
        calls.push_back("stop");
        // Finalising and hashing a long file.
        if (clock) clock->advance(stopTakes);
        Q_EMIT payload(sealedSegment());
        // With reportsStopped false only the sealed segment is reported, which lets a test check
        // that a stop still ends without the stopped event.
        if (reportsStopped) Q_EMIT payload(ValueMap{{"type", "stopped"}});
        co_return;
    }
    // A copy: co_return of a member would move it out (QCoro's return_value forwards).
    QCoro::Task<std::vector<RecorderSource>> listAppAudioSources() override {
        co_return std::vector<RecorderSource>(sources);
    }
    QCoro::Task<ValueMap> getStorageStatus() override { co_return storage; }
    QCoro::Task<std::vector<InputDevice>> listInputDevices() override {
        co_return std::vector<InputDevice>(microphones);
    }
    // Stores the chosen microphone; a nullopt means the system default.
    void setMicrophone(std::optional<std::string> deviceId) override { microphone = std::move(deviceId); }
    QCoro::Task<> setLevelCheck(bool on) override {
        levelCheckOn = on;
        // Each level check turned on is logged with its microphone, or "default" when none was
        // chosen, so a test can count how many were opened.
        if (on) levelChecksOpened.push_back(microphone.value_or("default"));
        co_return;
    }
    // Joins the segment files as they are.
    QCoro::Task<> assembleRecording(QString output, std::vector<QString> segments) override {
        // Concatenates the segment files in the given order and writes the result to the output
        // path.
        QByteArray joined;
        for (const auto &segment : segments) joined += test::readFile(segment);
        test::writeFile(output, joined);
        co_return;
    }

    // The sealed-segment payload carries no codec or sample rate, so the values stored for those
    // fields come from the controller. byteLength is always 65536 and the hash is 64 'a'
    // characters.
    ValueMap sealedSegment() const {
        return {{"type", "segment_sealed"}, {"index", 0},        {"durationMs", sealedDurationMs},
                {"byteLength", 65536},      {"path", segmentPath}, {"sha256", std::string(64, 'a')},
                {"sealedAt", kSealedAt},    {"startedAt", "2026-01-05T09:30:00.000Z"}};
    }

    // An absolute path no test creates. ControllerUploads replaces it with a real 65536-byte file
    // so uploads have audio to send.
    std::string segmentPath = "/r/000000.m4a";
    std::int64_t sealedDurationMs = 4250;
    // Null means commands take no time; a test points it at the fixture clock to charge the *Takes
    // durations.
    ManualClock *clock = nullptr;
    // Advanced inside the command, after the command was received, which is what the timer test
    // relies on.
    std::chrono::milliseconds startTakes{0};
    std::chrono::milliseconds pauseTakes{0};
    std::chrono::milliseconds resumeTakes{0};
    std::chrono::milliseconds stopTakes{0};

    // Ready by default. Its freeBytes replaces the storage figure once a recording starts, which
    // is why 5000000000 shows after the start and 7000000000 before it.
    ValueMap preflight{{"ready", true}, {"freeBytes", 5e9}};
    // The free space reported at bootstrap, before any preflight.
    ValueMap storage{{"freeBytes", std::int64_t(7000000000)}};
    std::vector<RecorderSource> sources;
    std::vector<InputDevice> microphones;
    std::optional<std::string> microphone;
    bool levelCheckOn = false;
    // The microphone of each level check started.
    std::vector<std::string> levelChecksOpened;
    // When set, startRecording throws a StateError with this text.
    std::optional<std::string> startFailure;
    // When false, stopRecording never emits the stopped event.
    bool reportsStopped = true;
    // Every start, pause, resume and stop, in call order.
    std::vector<std::string> calls;
    // The source id of each preflight run, in order.
    std::vector<std::optional<std::string>> preflightSourceIds;
    // Empty until a start gets past startFailure.
    std::string startedId;
};

// The host's side of the app channel: records opened URLs, answers the rest.
class FakeHostApp {
public:
    // Serves the host end of the app method and event channels on the test bus, standing where the
    // platform's own handlers would.
    explicit FakeHostApp(BinaryMessenger &host)
        : methods_(AppBridge::kMethodChannel, host), events_(AppBridge::kEventChannel, host) {
        methods_.setMethodCallHandler([this](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            // Records each URL the app asks to open. Sign-in reads the last one to follow the
            // browser round trip.
            if (call.method == "openExternalUrl") {
                openedUrls.push_back(call.arguments.asMap().get(Value("url")).asString());
                result->success();
            } else if (call.method == "consumePendingAuthCallback") {
                // Answers the pending link once and clears it, so a second ask gets a null Value
                // as when nothing is pending.
                result->success(pendingLink ? Value(*pendingLink) : Value());
                pendingLink.reset();
            } else {
                // Any other method answers not-implemented, as a host without that feature would.
                result->notImplemented();
            }
        });
        // Keeps the sink given when the app listens, so a test can push link events to the app.
        // Cancelling the stream does nothing.
        events_.setStreamHandler({[this](const Value &, EventSink newSink) { sink.emplace(std::move(newSink)); },
                                  [](const Value &) {}});
    }
    std::vector<std::string> openedUrls;
    // A launch link the app reads at start-up, then loses once it is read.
    std::optional<std::string> pendingLink;
    // Empty until the app starts listening on the event channel.
    std::optional<EventSink> sink;

private:
    MethodChannel methods_;
    EventChannel events_;
};

// Fixture for a controller without a window. The members are built in declaration order: the
// scratch folder and clock first, then the bus, fakes, stores, bridges and update service. The
// controller itself is built in SetUp.
class Controller : public testing::Test {
protected:
    // Resets the dev server and points both base URL variables at it before the controller exists,
    // so the controller's clients talk to the dev server.
    void SetUp() override {
        dev::controlPost("/reset");
        qputenv("QUILLMARK_API_BASE_URL", QByteArray::fromStdString(dev::server().baseUrl()));
        qputenv("QUILLMARK_AUTH_BASE_URL", QByteArray::fromStdString(dev::server().baseUrl()));
        // The last argument, 50 ms, is passed as given; the restart fixture adds a further bound
        // on the start-up load.
        controller = std::make_unique<RecorderController>(RecorderControllerDeps{
            appBridge, "1.4.0", recorderBridge, database, updates, "linux", sessionStore, telemetry, clock, 50ms});
    }
    // The controller goes first, so it is not torn down after the variables it was built with are
    // gone.
    void TearDown() override {
        controller.reset();
        qunsetenv("QUILLMARK_API_BASE_URL");
        qunsetenv("QUILLMARK_AUTH_BASE_URL");
    }

    // The browser round trip: the URL the app opened, the dev server's redirect, the link.
    void signInThroughBrowser() {
        // Starting sign-in makes the app open the authorization URL, which the fake host records.
        test::run(controller->beginBrowserSignIn());
        // ASSERT in a void helper returns only from the helper; the calling test goes on, and its
        // next checks fail on the missing session.
        ASSERT_FALSE(hostApp.openedUrls.empty());
        // Sends the opened URL's path and query to the dev server and takes the redirect Location
        // it answers, which is the app callback link with code and state.
        const std::string location = dev::rawLocation(dev::pathAndQuery(hostApp.openedUrls.back()));
        // Hands the callback to the controller as the operating system would pass it an incoming
        // link.
        test::run(controller->handleIncomingLink(QUrl(QString::fromStdString(location))));
    }

    // Delivers the events the backend has emitted, then waits until all are handled.
    void deliverRuntimeEvents() {
        // Delivers the queued backend payloads; runtimeEventsDrained then waits until every
        // handler has finished, including ones that are still running.
        QCoreApplication::processEvents();
        test::run(controller->runtimeEventsDrained());
    }

    // Reads the recent recordings straight from the database, not from the controller's cached
    // list.
    std::vector<RecordingManifest> rows() { return test::run(database.getRecentRecordings()); }
    // Reads the telemetry log in the scratch diagnostics folder.
    std::string diagnostics() {
        return test::readFile(scratch.file(QStringLiteral("diagnostics/telemetry.log"))).toStdString();
    }

    // Another controller over the same database, bus and files: another window, or the next
    // start. `store` may be a second store over the same files, as another process has.
    struct OtherWindow {
        // Shares the fixture's bridges, database, telemetry and clock. The update service is its
        // own, because each controller takes one.
        OtherWindow(Controller &f, SecureSessionStore &store)
            : updates{f.updateBridge, "1.4.0",     UpdateChannel::stable, "linux",
                      f.settings,     f.telemetry, DesktopUpdateConfig{}, f.clock},
              controller(RecorderControllerDeps{f.appBridge, "1.4.0", f.recorderBridge, f.database,
                                                updates, "linux", store, f.telemetry, f.clock,
                                                50ms}) {}
        // Declared before the controller, so it is constructed first and the controller can be
        // handed a live reference.
        DesktopUpdateService updates;
        RecorderController controller;
    };

    // Declared first, so it is built before and destroyed after every member that reads or writes
    // files under it.
    test::ScratchAppSupport scratch;
    // A manual clock: time moves only when a test or the backend advances it.
    ManualClock clock{kStart};
    MessageBus bus;
    // The fake host sits on the host end of the bus; the app-side bridges below use bus.app().
    FakeHostApp hostApp{bus.host()};
    FakeBackend backend;
    // The controller reaches FakeBackend through this bridge; payloads the fake emits flow back
    // through it as runtime events.
    NativeRecorderBridge recorderBridge{backend};
    RecordingDatabase database;
    TelemetryService telemetry{"linux", "1.4.0", clock};
    SecureStorage secureStorage{bus.app()}; // no keyring on the host: the session goes to the file
    // Backed by secureStorage; OtherWindow can add a second store over the same files.
    SecureSessionStore sessionStore{secureStorage};
    AppBridge appBridge{bus.app()};
    RecorderSettingsStore settings{UpdateChannel::stable};
    DesktopUpdateBridge updateBridge{bus.app()};
    // The fixture's update service. The restart fixture makes its own, so the old and the new
    // controller each have one.
    DesktopUpdateService updates{updateBridge, "1.4.0", UpdateChannel::stable, "linux", settings, telemetry,
                                 DesktopUpdateConfig{}, clock};
    // Built in SetUp after the variables are set, and reset in TearDown before they are cleared.
    std::unique_ptr<RecorderController> controller;
};

TEST_F(Controller, SignInRecordPauseResumeStop) {
    test::run(controller->bootstrap());
    EXPECT_FALSE(controller->session());
    EXPECT_FALSE(controller->isBusy());
    // Background timers run from bootstrap on, even with nobody signed in.
    EXPECT_TRUE(controller->backgroundTimersActive());
    // Before any preflight the free space comes from getStorageStatus.
    EXPECT_EQ(controller->freeBytes(), 7000000000);

    signInThroughBrowser();
    ASSERT_TRUE(controller->session()) << controller->errorMessage().value_or("");
    EXPECT_FALSE(controller->signInPending());
    // The status names the signed-in user's e-mail.
    EXPECT_EQ(controller->statusMessage(), "Signed in via Axion as " + controller->session()->email + ".");
    // The session the controller holds is the one written to the store.
    EXPECT_EQ(test::run(sessionStore.read()), controller->session());
    ASSERT_EQ(controller->campaigns().size(), 2u);
    // The dev server lists two campaigns, and after sign-in the one whose id is dev::kCampaign is
    // selected.
    EXPECT_EQ(controller->selectedCampaign()->id, dev::kCampaign);

    // A micOnly recording is named after the microphone even with an app source selected.
    controller->selectAppAudioSource(RecorderSource{"app-1", "Player", std::nullopt});
    // A preflight warning is not a refusal: the start goes ahead and the warning becomes the
    // status message.
    backend.preflight.set(Value("warning"), Value("Less than 2 GiB free."));
    // micOnly with an app source selected: the source still goes to preflight, but the recording
    // is named after the microphone.
    test::run(controller->startRecording(CaptureMode::micOnly));
    ASSERT_TRUE(controller->activeRecording()) << controller->errorMessage().value_or("");
    const RecordingManifest started = *controller->activeRecording();
    // The preflight ran once and was given the selected app source's id.
    EXPECT_EQ(backend.preflightSourceIds, (std::vector<std::optional<std::string>>{"app-1"}));
    EXPECT_EQ(started.id, backend.startedId);
    // The recording's source name follows the capture mode, not the selected source.
    EXPECT_EQ(started.sourceDisplayName, "Microphone only");
    EXPECT_EQ(started.appVersion, "1.4.0");
    EXPECT_EQ(controller->statusMessage(), "Less than 2 GiB free.");
    // The preflight's free space replaces the 7000000000 shown at bootstrap.
    EXPECT_EQ(controller->freeBytes(), 5000000000);
    EXPECT_TRUE(controller->elapsedTimerActive());
    // No update install while a take is running.
    EXPECT_FALSE(controller->canInstallUpdateNow());
    // The started recording is stored as soon as it starts.
    EXPECT_EQ(rows(), std::vector{started});

    clock.advance(3s);
    // The elapsed time comes from the clock: 3 s after the start is 3000 ms.
    EXPECT_EQ(controller->durationMsForManifest(started), 3000);
    test::run(controller->pauseRecording());
    EXPECT_EQ(controller->activeRecording()->status, RecordingStatus::paused);
    // Paused, the time stays at 3000 ms and the elapsed timer stops.
    EXPECT_EQ(controller->durationMsForManifest(*controller->activeRecording()), 3000);
    EXPECT_FALSE(controller->elapsedTimerActive());

    // While paused the update commands wait for the recording.
    test::run(controller->checkForUpdates());
    // While a take exists, checking for updates proceeds and the status says installation waits.
    EXPECT_EQ(controller->statusMessage(),
              "Checking for updates. Installation will wait until recording and uploads are safe to interrupt.");
    // Installing a downloaded update is refused while the take is paused.
    test::run(controller->installDeferredUpdate());
    EXPECT_EQ(controller->statusMessage(),
              "Finish the active recording or upload before installing the downloaded update.");

    test::run(controller->resumeRecording());
    EXPECT_EQ(controller->activeRecording()->status, RecordingStatus::recording);
    clock.advance(1500ms);
    // 3000 ms before the pause plus 1500 ms after the resume gives 4500 ms.
    EXPECT_EQ(controller->durationMsForManifest(*controller->activeRecording()), 4500);

    test::run(controller->stopRecording());
    EXPECT_FALSE(controller->errorMessage()) << *controller->errorMessage();
    EXPECT_FALSE(controller->isBusy());
    // Each command reached the backend once, in this order.
    EXPECT_EQ(backend.calls, (std::vector<std::string>{"start", "pause", "resume", "stop"}));
    const auto segments = test::run(database.segmentsForRecording(started.id));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].index, 0);
    // The sealed payload has no codec or sample rate, so "aac" and 48000 are the values the
    // controller fills in.
    EXPECT_EQ(segments[0].codec, "aac");
    EXPECT_EQ(segments[0].sampleRate, 48000);
    const RecordingManifest stopped = *controller->activeRecording();
    EXPECT_EQ(stopped.status, RecordingStatus::stopped);
    // The stop time is the clock at the stop.
    EXPECT_EQ(stopped.stoppedAt, clock.now());
    // The stored length is the sealed file's 4250 ms, not the 4500 ms the timer counted.
    EXPECT_EQ(stopped.totalDurationMs, 4250);
    EXPECT_EQ(stopped.totalBytes, 65536);
    // lastSealedAt is the payload's sealedAt parsed from its ISO 8601 text.
    EXPECT_EQ(stopped.lastSealedAt, parseIso8601(kSealedAt));
    EXPECT_EQ(rows(), std::vector{stopped});
    // Once stopped, the update may install.
    EXPECT_TRUE(controller->canInstallUpdateNow());
    // The diagnostics log names each lifecycle event that happened.
    const std::string log = diagnostics();
    for (const char *name : {"recording_started", "segment_sealed"})
        EXPECT_NE(log.find(name), std::string::npos) << name;
    // Tokens never reach the diagnostics log.
    EXPECT_EQ(log.find(controller->session()->token), std::string::npos);
}

TEST_F(Controller, TheTimerShowsTheRecordedTimeThroughPausesAndDone) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    // From here on every backend command charges its duration to the fixture clock.
    backend.clock = &clock;
    // The backend counts from the moment each command reaches it, however long it takes to
    // answer: a slow start is silence of the right length in the file, and the timer says so.
    backend.startTakes = 700ms;
    // Each command's time counts from the moment the command reached the backend: the start's 700
    // ms are recorded, while a pause's 300 ms come after recording stopped.
    backend.pauseTakes = 300ms;
    backend.resumeTakes = 200ms;
    // The time shown for the active recording, read fresh each call.
    const auto shown = [&] { return controller->durationMsForManifest(*controller->activeRecording()); };
    test::run(controller->startRecording(CaptureMode::micOnly));
    // The 700 ms the start took count as recorded time.
    EXPECT_EQ(shown(), 700);
    // Recorded 2 s, paused 5 s, recorded 1.5 s, interrupted for 4 s, recorded 0.5 s.
    clock.advance(1300ms);
    test::run(controller->pauseRecording());
    // The pause took 300 ms on the clock, but recording stopped when the pause was sent, so 2000
    // ms stays.
    EXPECT_EQ(shown(), 2000) << "the pause's answer is not recorded time";
    clock.advance(5s);
    EXPECT_EQ(shown(), 2000);
    test::run(controller->resumeRecording());
    // The resume took 200 ms, counted as recorded because recording began when the resume was
    // sent: 2000 + 200 = 2200.
    EXPECT_EQ(shown(), 2200);
    clock.advance(1300ms);
    EXPECT_EQ(shown(), 3500);
    // An interruption stops the count just as a pause does: 3500 ms before it, still 3500 ms after
    // 4 s more.
    Q_EMIT backend.payload(ValueMap{{"type", "interrupted"}, {"reason", "The microphone was unplugged."}});
    deliverRuntimeEvents();
    clock.advance(4s);
    EXPECT_EQ(shown(), 3500);
    // An instant resume, so the 500 ms below add exactly: 3500 + 500 = 4000.
    backend.resumeTakes = 0ms;
    test::run(controller->resumeRecording());
    clock.advance(500ms);
    EXPECT_EQ(shown(), 4000);
    // Done: the time stands still while the file is finalised and sealed, and the sealed
    // file says the same, so the timer does not jump.
    backend.sealedDurationMs = 4000;
    // The stop takes 3 s. The timer must not add them while the file is finalised, and the sealed
    // length is also 4000 ms, so no jump shows when it arrives.
    backend.stopTakes = 3s;
    std::vector<std::int64_t> seen;
    // Records the shown time at every change during the stop; each must read 4000.
    const auto watch = QObject::connect(controller.get(), &RecorderController::changed, [&] { seen.push_back(shown()); });
    test::run(controller->stopRecording());
    QObject::disconnect(watch);
    EXPECT_EQ(controller->activeRecording()->status, RecordingStatus::stopped);
    ASSERT_FALSE(seen.empty());
    // Every change during the stop showed 4000 ms.
    for (const std::int64_t ms : seen) EXPECT_EQ(ms, 4000);
    EXPECT_EQ(controller->activeRecording()->totalDurationMs, 4000);
}

// Quitting during a Done must join the stop already under way rather than send a second stop to
// the backend.
TEST_F(Controller, QuittingDuringAStopWaitsForItInsteadOfStoppingTwice) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    test::run(controller->startRecording(CaptureMode::micOnly));
    // Done was pressed and its stop waits for the backend's events when the window is closed.
    QCoro::Task<> done = controller->stopRecording();
    // The stop is still waiting for the backend's events, which have not been delivered yet.
    ASSERT_TRUE(controller->isBusy());
    // Quitting now must wait for that stop to finish.
    test::run(controller->stopForQuit());
    test::run(std::move(done));
    // The backend got exactly one stop.
    EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "stop"), 1);
    EXPECT_EQ(controller->activeRecording()->status, RecordingStatus::stopped);
    EXPECT_FALSE(controller->errorMessage()) << *controller->errorMessage();
    // Stopped already: quitting leaves it for the next start.
    test::run(controller->stopForQuit());
    EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "stop"), 1);
}

// A callback link is accepted only when a browser sign-in is pending and its state matches the one
// issued. Otherwise nothing is exchanged.
TEST_F(Controller, ACallbackWithoutTheIssuedStateSignsNobodyIn) {
    test::run(controller->bootstrap());
    // No sign-in pending.
    const std::string code = dev::newCode();
    // No sign-in is pending, so even a valid code with some state is refused.
    test::run(controller->handleIncomingLink(
        QUrl(QString::fromStdString("quillmark-recorder://auth/callback?code=" + code + "&state=state-1"))));
    EXPECT_EQ(controller->errorMessage(), "Quillmark Recorder sign in callback was missing required data.");

    // Now a sign-in is pending, with a state the test does not know.
    test::run(controller->beginBrowserSignIn());
    const auto since = dev::lastRecordedSequence();
    // A wrong state, a missing state and a missing code are each refused with the same message.
    for (const std::string &query : {"code=" + dev::newCode() + "&state=other", "code=" + dev::newCode(), std::string("state=x")}) {
        test::run(controller->handleIncomingLink(QUrl(QString::fromStdString("quillmark-recorder://auth/callback?" + query))));
        EXPECT_EQ(controller->errorMessage(), "Quillmark Recorder sign in callback was missing required data.") << query;
    }
    EXPECT_FALSE(controller->session());
    EXPECT_FALSE(test::run(sessionStore.read()));
    // The refused callbacks leave the pending sign-in in place, so the real callback can still
    // complete it.
    EXPECT_TRUE(controller->signInPending());
    // None of the refused callbacks led to a token request.
    for (const auto &request : dev::recordedSince(since)) EXPECT_NE(request["path"], "/oauth/token");

    // Other shapes change nothing at all.
    controller->selectCampaign(std::nullopt);
    const auto before = controller->errorMessage();
    // A link with another path, or another scheme, is not a sign-in callback and is ignored.
    test::run(controller->handleIncomingLink(QUrl(QStringLiteral("quillmark-recorder://auth/other?code=c&state=s"))));
    test::run(controller->handleIncomingLink(QUrl(QStringLiteral("https://auth/callback?code=c&state=s"))));
    // The error message from before is left as it was.
    EXPECT_EQ(controller->errorMessage(), before);
}

// The reasons a start is refused before the backend starts: no session or campaign, no app source
// for app-audio mode, a failed preflight, and a failed backend start.
TEST_F(Controller, StartRefusals) {
    test::run(controller->bootstrap());
    test::run(controller->startRecording(CaptureMode::micOnly));
    EXPECT_EQ(controller->errorMessage(), "Sign in and choose a campaign before recording.");
    signInThroughBrowser();

    // App-audio capture needs a selected app source, and none has been listed yet.
    test::run(controller->startRecording(CaptureMode::micPlusAppAudio));
    EXPECT_EQ(controller->errorMessage(), "Pick the desktop app whose audio should be captured before you start.");

    struct Case {
        ValueMap preflight;
        std::string message;
    };
    // A not-ready preflight with no reason and an empty preflight both use the generic message; a
    // given reason is shown as it is.
    for (const auto &c : {Case{{{"ready", false}}, "Recorder preflight failed."},
                          Case{{}, "Recorder preflight failed."},
                          Case{{{"ready", false}, {"reason", "Microphone access is blocked."}},
                               "Microphone access is blocked."}}) {
        backend.preflight = c.preflight;
        test::run(controller->startRecording(CaptureMode::micOnly));
        EXPECT_EQ(controller->errorMessage(), c.message);
        // The refusal reason is also logged to diagnostics.
        EXPECT_NE(diagnostics().find(R"("reason":")" + c.message), std::string::npos) << c.message;
    }
    backend.preflight = {{"ready", true}};
    // The preflight passes but the backend's start throws.
    backend.startFailure = "The recorder is already running.";
    test::run(controller->startRecording(CaptureMode::micOnly));
    // A StateError is shown with the "Bad state: " prefix.
    EXPECT_EQ(controller->errorMessage(), "Bad state: The recorder is already running.");
    // Only the failed start reached the backend; none of the preflight refusals did.
    EXPECT_EQ(backend.calls, std::vector<std::string>{"start"});
    EXPECT_FALSE(controller->activeRecording());
    // A refused start stores no row.
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(controller->isBusy());
}

TEST_F(Controller, StopEndsWhenTheBackendNeverReportsStopped) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    // The backend seals the segment but never reports stopped.
    backend.reportsStopped = false;
    test::run(controller->startRecording(CaptureMode::micOnly));
    test::run(controller->stopRecording());
    ASSERT_TRUE(controller->activeRecording());
    EXPECT_EQ(controller->activeRecording()->status, RecordingStatus::stopped);
    // The take still ends stopped, with the sealed segment's 65536 bytes counted.
    EXPECT_EQ(controller->activeRecording()->totalBytes, 65536);
    EXPECT_FALSE(controller->isBusy());
}

// A capture that ended by itself (its file could not be written, say on a full disk) cannot go
// on: Resume says so instead of showing a running take that records nothing, and Done keeps
// what was written.
TEST_F(Controller, ATakeWhoseCaptureEndedByItselfCannotResume) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    test::run(controller->startRecording(CaptureMode::micOnly));
    // captureEnded marks an interruption the capture cannot recover from, unlike the plain
    // interruption in the timer test.
    Q_EMIT backend.payload(
        ValueMap{{"type", "interrupted"}, {"captureEnded", true}, {"reason", "The disk is full."}});
    deliverRuntimeEvents();
    ASSERT_EQ(controller->activeRecording()->status, RecordingStatus::interrupted);
    // Resume is refused and the take stays interrupted.
    test::run(controller->resumeRecording());
    EXPECT_EQ(controller->activeRecording()->status, RecordingStatus::interrupted);
    EXPECT_EQ(controller->errorMessage(), controller_text::kCaptureEnded);
    // The backend was never asked to resume.
    EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "resume"), 0);
    // Done still ends the take.
    test::run(controller->stopRecording());
    EXPECT_EQ(controller->activeRecording()->status, RecordingStatus::stopped);
}

// Done while nothing can be written to the database (a full disk): the take still ends, its
// choice is offered and the error says why; the sealed file's segment is kept until it can be
// stored, so that once there is space the take is stored whole, with its length.
TEST_F(Controller, DoneEndsTheTakeEvenWhenItsRowCannotBeWrittenAndStoresItOnceItCan) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    test::run(controller->startRecording(CaptureMode::micOnly));
    // The id to look the take up by after the database fails.
    const std::string id = controller->activeRecording()->id;
    const QString db = scratch.file(QString::fromLatin1(RecordingDatabase::kFileName));
    // Runs a statement with the sqlite3 command-line tool against the controller's database file
    // while the controller has it open.
    const auto sql = [&](const char *statement) {
        return QProcess::execute(QStringLiteral("sqlite3"), {db, QString::fromLatin1(statement)});
    };
    // Two triggers make every insert into the recordings and segment tables fail with the
    // full-disk message, so storing either a row or a segment fails.
    ASSERT_EQ(sql("CREATE TRIGGER full BEFORE INSERT ON recordings BEGIN "
                  "SELECT RAISE(FAIL, 'database or disk is full'); END;"
                  "CREATE TRIGGER full_segments BEFORE INSERT ON recording_segments BEGIN "
                  "SELECT RAISE(FAIL, 'database or disk is full'); END;"),
              0);
    // Done runs against the failing database.
    test::run(controller->stopRecording());
    ASSERT_TRUE(controller->activeRecording());
    EXPECT_EQ(controller->activeRecording()->status, RecordingStatus::stopped);
    // The take ends in memory with the sealed length, although nothing could be stored.
    EXPECT_EQ(controller->activeRecording()->totalDurationMs, 4250);
    EXPECT_TRUE(controller->errorMessage());
    EXPECT_FALSE(controller->isBusy());
    // A failed store does not lead to a second stop.
    EXPECT_EQ(std::count(backend.calls.begin(), backend.calls.end(), "stop"), 1);

    // Upload while the disk is still full: refused with the reason, the choice still offered.
    test::run(controller->uploadStoppedRecording());
    ASSERT_TRUE(controller->activeRecording());
    EXPECT_EQ(controller->activeRecording()->status, RecordingStatus::stopped);
    // The upload was refused and the sealed segment was not stored.
    EXPECT_TRUE(test::run(database.segmentsForRecording(id)).empty());

    // Space again: the next tick stores the take as it is, sealed segment and all.
    ASSERT_EQ(sql("DROP TRIGGER full; DROP TRIGGER full_segments;"), 0);
    // The next queue tick stores the take that is still held in memory, segment included.
    test::run(controller->tickQueuedUploads());
    const auto segments = test::run(database.segmentsForRecording(id));
    ASSERT_EQ(segments.size(), 1u);
    // The stored segment keeps the sealed 4250 ms.
    EXPECT_EQ(segments[0].durationMs, 4250);
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].status, RecordingStatus::stopped);
    EXPECT_EQ(stored[0].totalDurationMs, 4250);
}

TEST_F(Controller, AFailingEventHandlerDoesNotStopLaterEvents) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    test::run(controller->startRecording(CaptureMode::micOnly));
    // A sealed-segment payload without its hash.
    ValueMap broken = backend.sealedSegment();
    broken.erase(Value("sha256"));
    Q_EMIT backend.payload(broken);
    // Sent right after the broken payload, so its handling shows a failing handler does not stop
    // the events behind it.
    Q_EMIT backend.payload(ValueMap{{"type", "level_changed"}, {"level", 1.7}});
    deliverRuntimeEvents();
    // The type error from reading the missing hash is shown as it is.
    EXPECT_EQ(controller->errorMessage(), "type 'Null' is not a subtype of type 'String'");
    // The level 1.7 is clamped to 1.0.
    EXPECT_EQ(controller->inputLevel(), 1.0);
    // The broken segment was not stored.
    EXPECT_TRUE(test::run(database.segmentsForRecording(controller->activeRecording()->id)).empty());

    // A level event without a level sets the level to 0.0.
    Q_EMIT backend.payload(ValueMap{{"type", "level_changed"}});
    // "ERROR" is not a known type in exact spelling, so it becomes an error event with the generic
    // bridge message.
    Q_EMIT backend.payload(ValueMap{{"type", "ERROR"}});
    deliverRuntimeEvents();
    EXPECT_EQ(controller->inputLevel(), 0.0);
    EXPECT_EQ(controller->errorMessage(), "Recorder bridge error");
}

TEST_F(Controller, InterruptionAndALostSourceAreRecordedAndShown) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    test::run(controller->startRecording(CaptureMode::micOnly));
    // The lost source changes the status message; the interruption after it changes the take.
    Q_EMIT backend.payload(ValueMap{{"type", "source_lost"}});
    Q_EMIT backend.payload(ValueMap{{"type", "interrupted"}, {"reason", "The microphone was unplugged."}});
    deliverRuntimeEvents();
    ASSERT_TRUE(controller->activeRecording());
    // The status message comes from the source_lost event, although the interruption came later.
    EXPECT_EQ(controller->statusMessage(), "The selected desktop audio source stopped producing audio.");
    EXPECT_EQ(controller->activeRecording()->status, RecordingStatus::interrupted);
    // The interruption's reason is kept as the take's failure message.
    EXPECT_EQ(controller->activeRecording()->failureMessage, "The microphone was unplugged.");
    EXPECT_EQ(rows().at(0).status, RecordingStatus::interrupted);
    const std::string log = diagnostics();
    EXPECT_NE(log.find(R"("event":"source_lost")"), std::string::npos);
    // The interruption is logged with the recording's id in its payload.
    EXPECT_NE(log.find(R"("event":"interruption_entered","payload":{"recordingId":")"), std::string::npos);
}

TEST_F(Controller, ASourceRefreshKeepsOrRepairsTheSelection) {
    const RecorderSource a{"1", "Alpha", {}}, b{"2", "Beta", {}};
    backend.sources = {a, b};
    // Nothing chosen yet: the refresh selects the first listed source.
    test::run(controller->refreshAppAudioSources());
    // A chosen source that is still listed stays selected.
    EXPECT_EQ(controller->selectedAppAudioSource(), a) << "nothing chosen: the first";
    controller->selectAppAudioSource(b);
    backend.sources = {a, RecorderSource{"2", "Beta renamed", {}}};
    test::run(controller->refreshAppAudioSources());
    // Kept by id, but the listed entry replaces the stored one, so the new display name shows.
    EXPECT_EQ(controller->selectedAppAudioSource()->displayName, "Beta renamed") << "kept by id, listed value";
    backend.sources = {a};
    test::run(controller->refreshAppAudioSources());
    // When the chosen source is gone, the first listed one is selected.
    EXPECT_EQ(controller->selectedAppAudioSource(), a) << "vanished: the first";
    backend.sources = {};
    test::run(controller->refreshAppAudioSources());
    // An empty list leaves nothing selected.
    EXPECT_EQ(controller->selectedAppAudioSource(), std::nullopt);
}

TEST_F(Controller, StartUpWithAStoredSessionTheServerRejects) {
    // A stored session with no refresh token, so the rejection below cannot be answered with a
    // renewal.
    test::run(sessionStore.write(
        AuthSession{dev::server().baseUrl(), dev::server().baseUrl(), "stale-token", std::nullopt, "u-1", "a@b.c"}));
    // The API rejects every campaign request with 403.
    dev::controlPost("/faults", {{"pathPrefix", "/campaigns"}, {"status", 403}});
    test::run(controller->bootstrap());
    EXPECT_FALSE(controller->session());
    EXPECT_TRUE(controller->campaigns().empty());
    EXPECT_FALSE(controller->selectedCampaign());
    // A rejected session ends in the expired message, with no session, no campaigns and no
    // selection.
    EXPECT_EQ(controller->errorMessage(), "Your Quillmark session expired. Sign in again in the browser.");
    // The stored session is removed, so the next start does not try it again.
    EXPECT_FALSE(test::run(sessionStore.read()));
    EXPECT_FALSE(controller->isBusy());
}

// The sign-in service refuses the refresh token (400 invalid_grant is what OAuth servers
// answer; 401 from some): the session is over, as when the API rejects it.
class ControllerRefusedRefresh : public Controller, public testing::WithParamInterface<int> {};

TEST_P(ControllerRefusedRefresh, AtStartUpSignsOutCleanly) {
    // A stored session with a refresh token, so a 401 leads to a renewal attempt.
    test::run(sessionStore.write(AuthSession{dev::server().baseUrl(), dev::server().baseUrl(), "stale-token",
                                             std::string("old-refresh"), "u-1", "a@b.c"}));
    // Every campaign request gets 401, sending the controller to renew.
    dev::controlPost("/faults", {{"pathPrefix", "/campaigns"}, {"status", 401}});
    // The renewal itself is refused with invalid_grant, at the status the test parameter gives.
    dev::controlPost("/faults", {{"method", "POST"},
                                 {"pathPrefix", "/oauth/token"},
                                 {"status", GetParam()},
                                 {"body", {{"error", "invalid_grant"}}}});
    test::run(controller->bootstrap());
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(controller->errorMessage(), "Your Quillmark session expired. Sign in again in the browser.");
    EXPECT_FALSE(test::run(sessionStore.read()));
}
// Runs the test once with a 400 refusal and once with a 401 refusal.
INSTANTIATE_TEST_SUITE_P(Statuses, ControllerRefusedRefresh, testing::Values(400, 401));

// The user signs out while a request of the old session is still on its way: what it brings
// back must neither show nor sign anybody in again.
TEST_F(Controller, NothingFromARequestBegunBeforeSignOutShowsAfterIt) {
    test::run(controller->bootstrap());
    // Signs in, delays one kind of request by 800 ms, starts loading, signs out while the answer
    // is still pending, then lets the load finish. Nothing the load brings back may change the
    // signed-out state.
    const auto signOutWhileAnswerIsDelayed = [this](const std::string &method, const std::string &path,
                                                    bool tokenExpired) {
        signInThroughBrowser();
        ASSERT_TRUE(controller->session());
        // With the tokens expired the load must renew first, so the delayed request is the token
        // renewal.
        if (tokenExpired) dev::controlPost("/expire-tokens");
        // An 800 ms delay, longer than the 300 ms wait below, so the request is still pending at
        // sign-out.
        dev::controlPost("/faults", {{"method", method}, {"pathPrefix", path}, {"delayMs", 800}});
        // The load starts at once and runs until it waits on the network.
        auto load = controller->loadAuthenticatedState(*controller->session());
        // Pumps events for 300 ms so the request actually goes out before the sign-out.
        QElapsedTimer sent;
        sent.start();
        while (sent.elapsed() < 300) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // Signs out while the load is still waiting on the delayed answer.
        test::run(controller->signOut());
        // The load now completes with the late answer, which must be dropped.
        test::run(std::move(load));
        EXPECT_FALSE(controller->session()) << path;
        EXPECT_TRUE(controller->campaigns().empty()) << path;
        EXPECT_FALSE(controller->selectedCampaign()) << path;
        EXPECT_FALSE(controller->errorMessage()) << path << ": " << *controller->errorMessage();
        // A late renewal must not write its new session back to the store.
        EXPECT_FALSE(test::run(sessionStore.read())) << path << ": the stored session came back";
    };
    // The campaign list on its way.
    signOutWhileAnswerIsDelayed("GET", "/campaigns", false);
    // A renewal of the expired access token on its way.
    signOutWhileAnswerIsDelayed("POST", "/oauth/token", true);
}

// A program start with the session the browser sign-in stored: a second controller (with its
// own update service) over the same storage.
class ControllerRestart : public Controller {
protected:
    // Signs in with the fixture's controller, runs the hook while it is live, disposes it as a
    // quit would, and returns a new controller over the same storage. startLoadBound is passed to
    // the new controller.
    std::unique_ptr<RecorderController> restartSignedIn(std::chrono::milliseconds startLoadBound,
                                                        const std::function<void()> &beforeQuitting = {}) {
        test::run(controller->bootstrap());
        signInThroughBrowser();
        // Lets a test make choices on the first controller before it goes.
        if (beforeQuitting) beforeQuitting();
        // The old controller is disposed before the new one is built.
        controller->dispose();
        return std::make_unique<RecorderController>(RecorderControllerDeps{
            appBridge, "1.4.0", recorderBridge, database, restartedUpdates, "linux", sessionStore, telemetry, clock,
            50ms, startLoadBound});
    }
    // The restarted controller's own update service, since each controller takes its own.
    DesktopUpdateService restartedUpdates{updateBridge, "1.4.0", UpdateChannel::stable, "linux", settings,
                                          telemetry, DesktopUpdateConfig{}, clock};
};

// A weekly recorder should not have to pick the campaign, the mode and the app again.
TEST_F(ControllerRestart, TheCampaignModeAndAppChosenLastTimeAreChosenAgain) {
    // Each source carries an app identifier besides its id and name; the restart test relies on
    // it.
    backend.sources = {{"101", "Browser", std::string("firefox")}, {"102", "Tabletop", std::string("foundry")}};
    const auto restarted = restartSignedIn(10s, [this] {
        ASSERT_EQ(controller->campaigns().size(), 2u);
        // The second campaign is chosen, so falling back to the first would show.
        controller->requestSelectCampaign(QString::fromStdString(controller->campaigns()[1].id));
        controller->requestRememberCaptureMode(QStringLiteral("micPlusAppAudio"));
        test::run(controller->refreshAppAudioSources());
        // Chooses the second source, id 102.
        controller->requestSelectAppAudioSource(QStringLiteral("102"));
    });
    // The choice as the store saved it, compared after the restart.
    const CampaignSummary chosen = *RecorderChoicesStore().read().campaign;
    // The same apps run again under new process ids.
    backend.sources = {{"201", "Browser", std::string("firefox")}, {"202", "Tabletop", std::string("foundry")}};
    // The new source list has new ids but the same app identifiers.
    test::run(restarted->bootstrap());
    EXPECT_EQ(restarted->selectedCampaign(), chosen);
    EXPECT_EQ(restarted->preferredCaptureModeText(), QStringLiteral("micPlusAppAudio"));
    test::run(restarted->refreshAppAudioSources());
    ASSERT_TRUE(restarted->selectedAppAudioSource());
    // 202 is the same app as 102, so the remembered choice follows the app identifier rather than
    // the old id.
    EXPECT_EQ(restarted->selectedAppAudioSource()->id, "202");
    restarted->dispose();
}

// The microphone: chosen, used, remembered; the system's default when the remembered one is
// unplugged. Its level shows while nothing records.
TEST_F(ControllerRestart, TheMicrophoneChosenLastTimeIsUsedAgainWhileItIsThere) {
    backend.microphones = {{"usb-mic", "USB microphone"}};
    const auto restarted = restartSignedIn(10s, [this] {
        EXPECT_EQ(controller->inputDevices().size(), 1u);
        EXPECT_FALSE(controller->selectedMicrophone()) << "the system's default first";
        // An id that is not listed is not taken.
        controller->requestSelectMicrophone(QStringLiteral("no-such-device"));
        // Waits for the controller to finish handling the request before checking.
        test::run(controller->runtimeEventsDrained());
        // Still the default, because only listed devices can be chosen.
        EXPECT_FALSE(controller->selectedMicrophone()) << "only a listed device";
        // Plugged in after start-up: listed once the list is read again.
        backend.microphones.push_back({"headset", "Headset"});
        // Reads the device list again so the newly listed headset can be chosen.
        test::run(controller->refreshInputDevices());
        // The choice is handed to the backend at once.
        test::run(controller->selectMicrophone(std::string("headset")));
        EXPECT_EQ(backend.microphone, "headset");

        // With the level check on, level events show while no take is recording.
        test::run(controller->setLevelCheck(true));
        EXPECT_TRUE(backend.levelCheckOn);
        Q_EMIT backend.payload(ValueMap{{"type", "level_changed"}, {"level", 0.4}});
        deliverRuntimeEvents();
        // 0.4 is within range, so it shows unchanged.
        EXPECT_DOUBLE_EQ(controller->inputLevel(), 0.4) << "the level shows without a take";
        test::run(controller->setLevelCheck(false));
        EXPECT_FALSE(backend.levelCheckOn);
        // Turning the check off resets the shown level to 0.0.
        EXPECT_DOUBLE_EQ(controller->inputLevel(), 0.0);
    });
    // Clears what the first controller set on the shared fake, so only the restart's effects are
    // seen.
    backend.microphone.reset();
    backend.levelChecksOpened.clear();
    test::run(restarted->bootstrap());
    // The remembered headset is listed again, so it is chosen at start-up.
    EXPECT_EQ(restarted->selectedMicrophone(), "headset");
    EXPECT_EQ(backend.microphone, "headset") << "the backend records from it";
    // Open from the start, before the dashboard asks (a new stream takes a while to deliver),
    // and the dashboard's ask keeps that stream rather than starting another.
    EXPECT_EQ(backend.levelChecksOpened, std::vector<std::string>{"headset"});
    // The dashboard's own request to turn the level check on.
    test::run(restarted->setLevelCheck(true));
    // Still one opened check: the request reused the stream opened at start-up.
    EXPECT_EQ(backend.levelChecksOpened, std::vector<std::string>{"headset"});
    // Disposes the restarted controller before the next start.
    restarted->dispose();

    // Unplugged: the default serves, and the choice is kept for when it is back.
    backend.microphones = {{"usb-mic", "USB microphone"}};
    // Set so the check below proves the next start reset the backend to the default.
    backend.microphone = "headset";
    DesktopUpdateService againUpdates{updateBridge, "1.4.0", UpdateChannel::stable, "linux", settings,
                                      telemetry, DesktopUpdateConfig{}, clock};
    // A third start, built the same way as the restart, with its own update service.
    RecorderController again(RecorderControllerDeps{appBridge, "1.4.0", recorderBridge, database, againUpdates,
                                                    "linux", sessionStore, telemetry, clock, 50ms, 10s});
    test::run(again.bootstrap());
    // The remembered device is not listed, so the default is used.
    EXPECT_FALSE(again.selectedMicrophone());
    EXPECT_FALSE(backend.microphone);
    // The stored choice is not overwritten, so the headset is picked again once it is listed.
    EXPECT_EQ(RecorderChoicesStore().read().microphone, "headset");
    again.dispose();
}

// Offline, the campaign chosen last time is offered so that recording can go on.
TEST_F(ControllerRestart, OfflineTheRememberedCampaignIsOffered) {
    // Remembers the second campaign before the quit.
    const auto restarted = restartSignedIn(10s, [this] {
        controller->requestSelectCampaign(QString::fromStdString(controller->campaigns()[1].id));
    });
    const CampaignSummary chosen = *RecorderChoicesStore().read().campaign;
    // The campaign request fails with dropped connections, more than Qt re-sends.
    dev::controlPost("/faults", {{"pathPrefix", "/campaigns"}, {"closeBeforeAnswer", true}, {"count", 10}});
    test::run(restarted->bootstrap());
    // Offline the list holds only the remembered campaign.
    EXPECT_EQ(restarted->campaigns(), std::vector<CampaignSummary>{chosen});
    EXPECT_EQ(restarted->selectedCampaign(), chosen);
    // Recording works offline with the remembered campaign.
    test::run(restarted->startRecording(CaptureMode::micOnly));
    ASSERT_TRUE(restarted->activeRecording());
    EXPECT_EQ(restarted->activeRecording()->campaignId, chosen.id);
    test::run(restarted->stopRecording());
    restarted->dispose();
}

// The campaign of the last take is remembered even when it was only preselected, so that the
// next start without the service still offers it.
TEST_F(ControllerRestart, TheCampaignOfTheLastTakeIsOfferedOffline) {
    std::optional<CampaignSummary> used;
    const auto restarted = restartSignedIn(10s, [this, &used] {
        // The campaign selected by default after sign-in, never chosen by hand.
        used = controller->selectedCampaign();
        test::run(controller->startRecording(CaptureMode::micOnly));
        test::run(controller->stopRecording());
    });
    ASSERT_TRUE(used);
    // The restart cannot reach the campaign list.
    dev::controlPost("/faults",
                     {{"pathPrefix", "/campaigns"}, {"closeBeforeAnswer", true}, {"count", 10}});
    test::run(restarted->bootstrap());
    // The campaign of the last take is offered, although it was never picked.
    EXPECT_EQ(restarted->selectedCampaign(), used);
    restarted->dispose();
}

// A remembered campaign that no longer exists gives way to the first one.
TEST_F(ControllerRestart, ARememberedCampaignThatIsGoneFallsBackToTheFirst) {
    const auto restarted = restartSignedIn(10s);
    // Stores a campaign the server does not list, after the first run and before the restart.
    RecorderChoicesStore().write({.campaign = CampaignSummary{"gone", "Gone Campaign"}});
    test::run(restarted->bootstrap());
    ASSERT_FALSE(restarted->campaigns().empty());
    // A remembered campaign that is not listed gives way to the first listed one.
    EXPECT_EQ(restarted->selectedCampaign(), restarted->campaigns().front());
    restarted->dispose();
}

// A server that takes the connection and does not answer must not hold up the dashboard.
TEST_F(ControllerRestart, StartUpDoesNotWaitForAServerThatDoesNotAnswer) {
    // A 200 ms bound on how long start-up waits for the signed-in state.
    const auto restarted = restartSignedIn(200ms);
    // The campaign answer takes 3 s, far past the 200 ms bound.
    dev::controlPost("/faults", {{"pathPrefix", "/campaigns"}, {"delayMs", 3000}});
    // Returns within the bound instead of waiting out the delay.
    test::run(restarted->bootstrap());
    EXPECT_FALSE(restarted->isBusy());
    EXPECT_TRUE(restarted->campaigns().empty());
    // The dashboard shows that the service is not answering, and the session is kept.
    EXPECT_EQ(restarted->errorMessage(), controller_text::kServiceNotAnswering);
    // Slow is not refused, so the session stays.
    EXPECT_TRUE(restarted->signedIn());

    // The answer comes later: the campaigns appear and the message goes.
    QElapsedTimer waited;
    waited.start();
    // Pumps events for up to 20 s until the delayed load fills in the campaigns.
    while (restarted->campaigns().empty() && waited.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(restarted->campaigns().size(), 2u);
    // The late answer also clears the not-answering message.
    EXPECT_FALSE(restarted->errorMessage()) << *restarted->errorMessage();
    restarted->dispose();
}

// The server refused the connection at start: the tick loads the signed-in state once it is
// back, and the message goes.
TEST_F(ControllerRestart, ASignedInStateThatCouldNotLoadIsRetriedUntilItDoes) {
    const auto restarted = restartSignedIn(10s);
    // Qt sends a GET again once after a dropped connection: two drops per attempt.
    dev::controlPost("/faults", {{"pathPrefix", "/campaigns"}, {"closeBeforeAnswer", true}, {"count", 4}});
    // Four closes use up the start-up attempt (two sends) and the first retry (two sends); the
    // second retry is the first to get an answer.
    test::run(restarted->bootstrap());
    EXPECT_TRUE(restarted->signedIn());
    EXPECT_TRUE(restarted->campaigns().empty());
    ASSERT_TRUE(restarted->errorMessage());

    // The first retry uses up the last two closes and fails.
    test::run(restarted->retrySignedInState()); // still away
    EXPECT_TRUE(restarted->campaigns().empty());
    ASSERT_TRUE(restarted->errorMessage());

    // The second retry reaches the server: campaigns load, one is selected and the error goes.
    test::run(restarted->retrySignedInState());
    EXPECT_EQ(restarted->campaigns().size(), 2u);
    EXPECT_TRUE(restarted->selectedCampaign());
    EXPECT_FALSE(restarted->errorMessage()) << *restarted->errorMessage();
    // Once loaded, a retry does nothing.
    test::run(restarted->retrySignedInState()); // nothing left to do
    EXPECT_EQ(restarted->campaigns().size(), 2u);
    restarted->dispose();
}

TEST_F(Controller, StartUpWithoutNetworkStaysSignedIn) {
    // Nothing listens on port 9 of the loopback.
    const AuthSession stored{"http://127.0.0.1:9", "http://127.0.0.1:9", "t", std::string("r"), "u-1", "a@b.c"};
    // A stored session whose bases point at a loopback port with no listener.
    test::run(sessionStore.write(stored));
    test::run(controller->bootstrap());
    // Unreachable is not rejected, so the stored session stays.
    EXPECT_EQ(controller->session(), stored);
    ASSERT_TRUE(controller->errorMessage());
    EXPECT_EQ(controller->errorMessage(),
              "Quillmark could not be reached. Check your internet connection; Quillmark "
              "Recorder tries again on its own.");
    // The timers keep running, so the next attempt comes without the user's help.
    EXPECT_TRUE(controller->backgroundTimersActive());
}

// A FIFO (or any file that is not a regular one) where a start-up file belongs would block
// open() for good: each is passed over without blocking, and start-up goes on.
TEST_F(Controller, StartUpFilesThatAreNotRegularFilesDoNotBlock) {
    // Puts a FIFO where each start-up file is read: settings, remembered choices and the stored
    // session.
    for (const char *name :
         {"recorder_settings.json", "recorder_choices.json", "quillmark_session.json"})
        ASSERT_EQ(
            ::mkfifo(QFile::encodeName(scratch.file(QString::fromLatin1(name))).constData(), 0600),
            0)
            << name;
    // A FIFO settings file reads as the default settings.
    EXPECT_EQ(test::run(settings.read()), RecorderSettings::defaults(UpdateChannel::stable));
    // A FIFO choices file reads as no remembered campaign.
    EXPECT_FALSE(RecorderChoicesStore().read().campaign);
    test::run(controller->bootstrap());
    // A FIFO session file reads as no stored session, so start-up ends signed out and not busy.
    EXPECT_FALSE(controller->signedIn());
    EXPECT_FALSE(controller->isBusy());
}

TEST_F(Controller, AnExpiredTokenIsRefreshedOnceWhenLoadingCampaigns) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    const AuthSession before = *controller->session();
    // The next API request with the current token gets 401.
    dev::controlPost("/expire-tokens");
    // The load renews the session and goes on to load the campaigns.
    test::run(controller->loadAuthenticatedState(before));
    EXPECT_NE(controller->session()->token, before.token);
    // The renewed session is stored, replacing the old one.
    EXPECT_EQ(test::run(sessionStore.read()), controller->session());
    EXPECT_EQ(controller->campaigns().size(), 2u);
}

TEST_F(Controller, LaunchLinksSelectTheCampaignNowOrAfterSignIn) {
    // A launch link waiting when the app starts, naming the second campaign.
    hostApp.pendingLink = "quillmark-recorder://launch/x?campaignId=campaign-dev-2";
    test::run(controller->bootstrap());
    EXPECT_EQ(controller->pendingLaunchCampaignId(), "campaign-dev-2");
    // No session yet, so the campaign choice waits for sign-in.
    EXPECT_EQ(controller->statusMessage(), "Campaign selection will be restored after sign in.");
    signInThroughBrowser();
    // Sign-in selects the campaign the link named, and the pending choice is cleared.
    EXPECT_EQ(controller->selectedCampaign()->id, "campaign-dev-2");
    EXPECT_FALSE(controller->pendingLaunchCampaignId());

    // Signed in, a launch link selects its campaign at once; the path is not needed.
    test::run(controller->handleIncomingLink(QUrl(QStringLiteral("quillmark-recorder://launch?campaignId=campaign-dev-1"))));
    EXPECT_EQ(controller->selectedCampaign()->id, "campaign-dev-1");
    EXPECT_EQ(controller->statusMessage(), "Campaign preselected from the Quillmark handoff page.");

    // Links arriving on the event channel are handled too.
    ASSERT_TRUE(hostApp.sink);
    // Subscribed before the event is pushed, so the change it causes is not missed.
    auto change = nextChange(controller.get());
    // A link pushed on the event channel as a map with a url, as the host delivers one.
    hostApp.sink->success(Value::map({{"url", "quillmark-recorder://launch?campaignId=campaign-dev-2"}}));
    test::run(std::move(change));
    EXPECT_EQ(controller->selectedCampaign()->id, "campaign-dev-2");

    // Signing out clears the session and both selections.
    test::run(controller->signOut());
    EXPECT_FALSE(controller->session());
    EXPECT_FALSE(controller->selectedCampaign());
    // The app source selection is cleared with the rest.
    EXPECT_FALSE(controller->selectedAppAudioSource());
}

TEST_F(Controller, UpdateChannelAndTheStateTheScreensShow) {
    test::run(controller->bootstrap());
    // updateState is a property map, the form the screens read.
    QVariantMap state = controller->property("updateState").toMap();
    EXPECT_EQ(state.value(QStringLiteral("currentChannel")).toString(), QStringLiteral("stable"));
    // Manual checks are not supported and the message says updates are not configured for this
    // platform.
    EXPECT_FALSE(state.value(QStringLiteral("supportsManualCheck")).toBool());
    EXPECT_EQ(state.value(QStringLiteral("message")).toString(),
              QStringLiteral("Desktop updates are not configured for this platform yet."));
    EXPECT_FALSE(state.value(QStringLiteral("lastSuccessfulCheckAt")).isValid());

    // Changing the channel updates the status, the state map and the stored settings.
    test::run(controller->setUpdateChannel(UpdateChannel::beta));
    EXPECT_EQ(controller->statusMessage(), "Desktop updates now follow the beta channel.");
    EXPECT_EQ(controller->property("updateState").toMap().value(QStringLiteral("currentChannel")).toString(),
              QStringLiteral("beta"));
    // The chosen channel is written to the settings store.
    EXPECT_EQ(test::run(settings.read()).updateChannel, UpdateChannel::beta);

    test::run(controller->openWindowsUpdateTrack(UpdateChannel::stable));
    // The Windows stable track has no installer URL configured, so opening it fails with this
    // message.
    EXPECT_EQ(controller->errorMessage(), "Stable installer URL is not configured for Windows yet.");
}

// ---- uploads, recovery, chapter tracking ----

class ControllerUploads : public Controller {
protected:
    void SetUp() override {
        Controller::SetUp();
        // A real file at the sealed segment's path, so an upload has audio to send.
        backend.segmentPath = scratch.file(QStringLiteral("recordings/take/000000.m4a")).toStdString();
        QDir().mkpath(scratch.file(QStringLiteral("recordings/take")));
        // 65536 bytes, the byte length the fake's sealed payload reports.
        test::writeFile(QString::fromStdString(backend.segmentPath), QByteArray(65536, 'q'));
    }
    // Signed in, one recording stopped and waiting for the user's decision.
    RecordingManifest recordAndStop() {
        // Needs a signed-in controller with a selected campaign, or the start is refused.
        test::run(controller->startRecording(CaptureMode::micOnly));
        test::run(controller->stopRecording());
        EXPECT_EQ(controller->activeRecording()->status, RecordingStatus::stopped);
        return *controller->activeRecording();
    }
    // Finds a stored row by id and throws when there is none, so a missing row fails the test with
    // its id.
    RecordingManifest row(const std::string &id) {
        for (const auto &recording : rows())
            if (recording.id == id) return recording;
        throw std::runtime_error("no row " + id);
    }
};

TEST_F(ControllerUploads, SleepIsHeldOffDuringATakeAndWhileAnUploadSends) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    // Whether the controller currently wants system sleep held off.
    const auto wanted = [this] { return controller->sleepInhibitor().wanted(); };
    EXPECT_FALSE(wanted());
    test::run(controller->startRecording(CaptureMode::micOnly));
    EXPECT_TRUE(wanted());
    test::run(controller->pauseRecording());
    // A paused take still holds sleep off.
    EXPECT_TRUE(wanted()) << "paused counts as recording";
    test::run(controller->resumeRecording());
    test::run(controller->stopRecording());
    EXPECT_FALSE(wanted());
    test::run(controller->uploadStoppedRecording());
    // Sleep is held off while the upload is sending.
    EXPECT_TRUE(wanted()) << "the upload sends";
    // Once the background upload is done, nothing holds sleep off any more.
    test::run(controller->backgroundUploadsDrained());
    EXPECT_FALSE(wanted());
}

TEST_F(ControllerUploads, UploadPollOpenAndRemoveAChapter) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    const RecordingManifest stopped = recordAndStop();
    // The new chapter completes on the second poll.
    dev::controlPost("/chapters", {{"pollsToComplete", 1}});

    // Starting the upload returns at once; the stopped take leaves the screen and the controller
    // is not busy.
    test::run(controller->uploadStoppedRecording());
    EXPECT_EQ(controller->statusMessage(), "Upload started. Safe to close the app now.");
    EXPECT_FALSE(controller->activeRecording());
    EXPECT_FALSE(controller->isBusy());
    // Waits for the background upload to finish.
    test::run(controller->backgroundUploadsDrained());
    EXPECT_EQ(controller->statusMessage(), "Upload finished. Quillmark is processing your chapter in the background.");
    EXPECT_FALSE(controller->errorMessage()) << *controller->errorMessage();
    // No upload progress is kept once the upload is done.
    EXPECT_FALSE(controller->uploadBytesSent(stopped.id));
    const RecordingManifest uploaded = row(stopped.id);
    EXPECT_EQ(uploaded.status, RecordingStatus::processing);
    ASSERT_TRUE(uploaded.chapterId);
    // The local audio folder is removed once the chapter exists.
    EXPECT_FALSE(QFileInfo::exists(scratch.file(QStringLiteral("recordings/take"))));

    // First poll: still transcribing, nothing stored. Second: completed, stored once.
    clock.advance(1s);
    // The first poll still sees the chapter transcribing.
    test::run(controller->pollRemoteProcessingState());
    // Nothing is stored, not even a new update time, although the clock moved.
    EXPECT_EQ(row(stopped.id), uploaded);
    test::run(controller->pollRemoteProcessingState());
    const RecordingManifest completed = row(stopped.id);
    EXPECT_EQ(completed.status, RecordingStatus::complete);
    // The completion is stored with the time of that poll.
    EXPECT_EQ(completed.updatedAt, clock.now());
    EXPECT_EQ(controller->recentRecordings().front(), completed);
    clock.advance(1s);
    // Another poll after completion changes nothing.
    test::run(controller->pollRemoteProcessingState());
    EXPECT_EQ(row(stopped.id), completed);
    // A later failure on the service still reaches the recording.
    dev::controlPost("/chapters/" + *uploaded.chapterId, {{"status", "FAILED"}});
    // The server now reports the chapter failed.
    test::run(controller->pollRemoteProcessingState());
    // A completed recording still takes the later failure, as a fatal one.
    EXPECT_EQ(row(stopped.id).status, RecordingStatus::failedFatal);
    EXPECT_EQ(row(stopped.id).failureMessage, "Quillmark could not finish processing this chapter.");

    // The chapter URL is built from the web app base, campaign id and chapter id.
    test::run(controller->openChapter(completed));
    EXPECT_EQ(hostApp.openedUrls.back(), controller->webAppBaseUrl() + "/campaigns/" + dev::kCampaign +
                                             "/chapters/" + *uploaded.chapterId);
    const std::size_t opened = hostApp.openedUrls.size();
    // The stopped snapshot has no chapter id, so nothing is opened.
    test::run(controller->openChapter(stopped)); // no chapter: nothing to open
    EXPECT_EQ(hostApp.openedUrls.size(), opened);

    // Deleting an uploaded recording removes only the local row and files.
    test::run(controller->deleteRecording(row(stopped.id)));
    EXPECT_EQ(controller->statusMessage(),
              "Removed the local audio backup from this device. Your uploaded audio remains safe in Quillmark.");
    EXPECT_TRUE(rows().empty());
    // The chapter on the service stays.
    EXPECT_EQ(dev::controlGet("/chapters").at("chapters").size(), 1u); // the chapter stays
}

TEST_F(ControllerUploads, UploadWithoutSessionAndThroughALostConnection) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    const RecordingManifest stopped = recordAndStop();

    // Sign out, then try to upload the stopped take.
    test::run(controller->signOut());
    test::run(controller->uploadStoppedRecording());
    EXPECT_EQ(controller->errorMessage(), "Sign in again before uploading.");
    // The stopped take stays, so it can still be uploaded after sign-in.
    EXPECT_EQ(controller->activeRecording(), stopped);
    // Retrying also needs a session and says so in its own words.
    test::run(controller->retryUpload(stopped));
    EXPECT_EQ(controller->errorMessage(), "Sign in again before retrying uploads.");

    signInThroughBrowser();
    // Each PUT's connection closes after 100 bytes of body, five times over.
    dev::controlPost("/faults",
                     {{"method", "PUT"}, {"pathPrefix", "/storage/"}, {"closeAfterBodyBytes", 100}, {"count", 5}});
    test::run(controller->uploadStoppedRecording());
    test::run(controller->backgroundUploadsDrained());
    // A dropped connection is not an error: the take waits for the network and the status says so.
    EXPECT_EQ(controller->statusMessage(),
              "Recording saved locally. Upload will resume when your internet connection is back.");
    EXPECT_FALSE(controller->errorMessage()) << *controller->errorMessage();
    // The row records that it is waiting for the network.
    EXPECT_EQ(row(stopped.id).status, RecordingStatus::waitingForNetwork);

    // The connection is back, and the system says so: the upload goes at once, not on the
    // next 30-second tick.
    dev::controlPost("/faults/clear");
    // Reports an absence followed by a return, which the watch counts as the network coming back.
    controller->networkWatch().reachabilityChanged(QNetworkInformation::Reachability::Disconnected);
    // The return starts a queue pass at once, without waiting for the periodic tick.
    controller->networkWatch().reachabilityChanged(QNetworkInformation::Reachability::Online);
    QElapsedTimer waited;
    waited.start();
    // The status message the resumed queue pass shows.
    const std::string resumed = "Resumed 1 queued upload from a previous session.";
    // Pumps events for up to 20 s until the queue pass has run.
    while (controller->statusMessage() != resumed && waited.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(controller->statusMessage(), resumed);
    EXPECT_EQ(row(stopped.id).status, RecordingStatus::processing);
}

TEST(NetworkReturnWatch, ReportsOnlyAReturnFromKnownAbsence) {
    using R = QNetworkInformation::Reachability;
    struct Case {
        std::vector<R> reports;
        int returns;
    };
    // Online counts as a return only after a known absence: Disconnected, Local or Site. Repeated
    // Online counts once. Unknown in between forgets the absence. Local is not a return.
    const std::vector<Case> cases{
        {{R::Disconnected, R::Online}, 1},
        {{R::Local, R::Online, R::Online}, 1},
        {{R::Site, R::Online, R::Disconnected, R::Online}, 2},
        {{R::Online}, 0},             // from "not known yet"
        {{R::Disconnected, R::Unknown, R::Online}, 0},
        {{R::Disconnected, R::Local}, 0},
    };
    // Each case uses a new watch, so no earlier report carries over.
    for (const Case &c : cases) {
        // A watch that has never been started; reports are fed by hand.
        NetworkReturnWatch watch;
        int returns = 0;
        QObject::connect(&watch, &NetworkReturnWatch::networkReturned, [&returns] { ++returns; });
        for (const R report : c.reports)
            watch.reachabilityChanged(report);
        // The number of returns must match the case.
        EXPECT_EQ(returns, c.returns) << c.reports.size() << " reports";
    }
}

// Started after a delay, so that start-up's first picture does not wait for the system's
// network plug-ins; it reports the network's return all the same.
TEST(NetworkReturnWatch, StartsAfterItsDelayAndStillReportsAReturn) {
    NetworkReturnWatch watch;
    int returns = 0;
    QObject::connect(&watch, &NetworkReturnWatch::networkReturned, [&returns] { ++returns; });
    // Starts the watch after a 20 ms delay, not at once.
    watch.startAfter(std::chrono::milliseconds(20));
    // Nothing has been tried yet right after the call.
    EXPECT_FALSE(watch.startTried());
    QElapsedTimer waited;
    waited.start();
    // Pumps events for up to 5 s until the delayed start has run.
    while (!watch.startTried() && waited.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(watch.startTried());
    // The watch, started late, still counts a return.
    watch.reachabilityChanged(QNetworkInformation::Reachability::Disconnected);
    watch.reachabilityChanged(QNetworkInformation::Reachability::Online);
    EXPECT_EQ(returns, 1);
}

// The access token expires while the app runs: an upload, a queue pass and a poll each renew
// the session once and go on; a renewal the sign-in service refuses asks the user to sign in.
TEST_F(ControllerUploads, AnExpiredTokenIsRenewedForUploadsAndPollsAndARefusalSignsOut) {
    test::run(controller->bootstrap());
    signInThroughBrowser();

    // The upload the user starts.
    const RecordingManifest first = recordAndStop();
    // The session before the expiry, to check that it was renewed.
    AuthSession before = *controller->session();
    // Expires the tokens before the user's upload, so the upload must renew.
    dev::controlPost("/expire-tokens");
    test::run(controller->uploadStoppedRecording());
    test::run(controller->backgroundUploadsDrained());
    EXPECT_EQ(row(first.id).status, RecordingStatus::processing) << row(first.id).failureMessage.value_or("");
    // The upload renewed the session and went on.
    EXPECT_NE(controller->session()->token, before.token);
    EXPECT_EQ(test::run(sessionStore.read()), controller->session());

    // The poll of its chapter.
    before = *controller->session();
    dev::controlPost("/expire-tokens");
    // The poll renews the session and goes on.
    test::run(controller->pollRemoteProcessingState());
    EXPECT_NE(controller->session()->token, before.token);
    EXPECT_FALSE(controller->errorMessage()) << *controller->errorMessage();

    // A queued recording on the next tick.
    const RecordingManifest second =
        dev::queuedRecording(database, scratch.path(), "queued-second", dev::kCampaign, clock.now(), {200000});
    before = *controller->session();
    dev::controlPost("/expire-tokens");
    // The queue pass renews and sends the queued recording.
    test::run(controller->tickQueuedUploads());
    EXPECT_EQ(row(second.id).status, RecordingStatus::processing) << row(second.id).failureMessage.value_or("");
    EXPECT_NE(controller->session()->token, before.token);

    // The refresh token is refused (what OAuth servers answer for an expired one).
    dev::controlPost("/expire-tokens");
    // The renewal is refused with 400 invalid_grant.
    dev::controlPost("/faults", {{"method", "POST"},
                                 {"pathPrefix", "/oauth/token"},
                                 {"status", 400},
                                 {"body", {{"error", "invalid_grant"}}}});
    // The poll runs with expired tokens and a refused renewal.
    test::run(controller->pollRemoteProcessingState());
    // A refused renewal signs out and removes the stored session.
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(controller->errorMessage(), "Your Quillmark session expired. Sign in again in the browser.");
    EXPECT_FALSE(test::run(sessionStore.read()));
}

// The dev server spends a refresh token when it answers it, as OAuth servers do: a second
// renewal with the same token is refused. Every path that renews shares one renewal in a window,
// and windows that share the stored session (two instances: each has its own controller and
// store over the same files) renew it once between them. Nobody is signed out.
TEST_F(ControllerUploads, RenewalsAreSharedInAWindowAndAcrossWindows) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    // A second store over the same secure storage, as another process would have.
    SecureSessionStore otherStore{secureStorage};
    // Another controller over the shared database, bus and files, using that second store.
    OtherWindow window(*this, otherStore);
    RecorderController &other = window.controller;
    // The other window's start-up reads the session the first one stored.
    test::run(other.bootstrap());
    ASSERT_TRUE(other.signedIn());

    const AuthSession before = *controller->session();
    dev::controlPost("/expire-tokens");
    const auto since = dev::lastRecordedSequence();
    // A 401 error built for renewSessionAfter, as a failed API call would pass it.
    const auto expired = std::make_exception_ptr(
        HttpRequestError(HttpErrorKind::badResponse, 401, std::string("HTTP 401")));
    // Started together: each runs until its first request before the next one starts.
    auto load = controller->loadAuthenticatedState(before);
    // All three tasks start at once and each runs until its first request before the next one
    // starts.
    auto renewal = controller->renewSessionAfter(expired, before);
    // The other window's load with the session it holds.
    auto otherLoad = other.loadAuthenticatedState(*other.session());
    // The explicit renewal succeeds.
    EXPECT_TRUE(test::run(std::move(renewal)));
    test::run(std::move(load));
    test::run(std::move(otherLoad));

    int refreshes = 0;
    for (const auto &request : dev::recordedSince(since))
        if (request["path"] == "/oauth/token") ++refreshes;
    // One renewal request went to the sign-in service for all three tasks in both windows.
    EXPECT_EQ(refreshes, 1);
    ASSERT_TRUE(controller->session());
    ASSERT_TRUE(other.session());
    EXPECT_NE(controller->session()->token, before.token);
    // Both windows end with the same renewed session.
    EXPECT_EQ(other.session(), controller->session());
    EXPECT_EQ(test::run(sessionStore.read()), controller->session());
    EXPECT_EQ(controller->campaigns().size(), 2u);
    EXPECT_EQ(other.campaigns().size(), 2u);
    other.dispose();
}

// Only the service's verdict on the newest refresh token signs out: a refused storage URL or a
// busy sign-in service leave the session alone.
TEST_F(ControllerUploads, OnlyARefusedRefreshTokenSignsOut) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    const AuthSession session = *controller->session();

    // The storage service refuses the presigned URL.
    const RecordingManifest take = recordAndStop();
    // Taken before the storage refusal, so only its requests are checked.
    auto since = dev::lastRecordedSequence();
    // The storage service refuses the upload with 403.
    dev::controlPost("/faults", {{"method", "PUT"}, {"pathPrefix", "/storage/"}, {"status", 403}});
    test::run(controller->uploadStoppedRecording());
    test::run(controller->backgroundUploadsDrained());
    // A storage refusal fails the upload as recoverable and does not renew.
    EXPECT_EQ(row(take.id).status, RecordingStatus::failedRecoverable);
    for (const auto &request : dev::recordedSince(since))
        EXPECT_NE(request["path"], "/oauth/token");
    // The session is unchanged.
    EXPECT_EQ(controller->session(), session);

    // The sign-in service is busy or down: still signed in, the stored session kept.
    const auto expired = std::make_exception_ptr(
        HttpRequestError(HttpErrorKind::badResponse, 401, std::string("HTTP 401")));
    // A busy or unavailable sign-in service: the renewal fails but signs nobody out.
    for (const int status : {429, 503}) {
        dev::controlPost("/faults",
                         {{"method", "POST"}, {"pathPrefix", "/oauth/token"}, {"status", status}});
        // renewSessionAfter returns false when no new session came back.
        EXPECT_FALSE(test::run(controller->renewSessionAfter(expired, session))) << status;
        EXPECT_EQ(controller->session(), session) << status;
        EXPECT_EQ(test::run(sessionStore.read()), session) << status;
    }

    // Refused: signed out, and the reason stays on the dashboard until the user signs in.
    dev::controlPost("/faults", {{"method", "POST"},
                                 {"pathPrefix", "/oauth/token"},
                                 {"status", 400},
                                 {"body", {{"error", "invalid_grant"}}}});
    // The refusal signs out and renewSessionAfter returns false.
    EXPECT_FALSE(test::run(controller->renewSessionAfter(expired, session)));
    EXPECT_FALSE(controller->session());
    // The sign-out reason is shown through a property the dashboard reads.
    EXPECT_EQ(controller->property("signOutReason").toString().toStdString(),
              controller_text::kSessionExpired);
    // Starting a new sign-in leaves the reason in place.
    test::run(controller->beginBrowserSignIn()); // a later message, and the sign-in not done yet
    EXPECT_EQ(controller->property("signOutReason").toString().toStdString(),
              controller_text::kSessionExpired);
    signInThroughBrowser();
    // A completed sign-in clears the reason.
    EXPECT_TRUE(controller->property("signOutReason").toString().isEmpty());
}

// A poll's reply names the chapter it is about; one that names another never rewrites ours.
TEST_F(ControllerUploads, APollNeverChangesWhichChapterARecordingIs) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    const RecordingManifest take = recordAndStop();
    test::run(controller->uploadStoppedRecording());
    test::run(controller->backgroundUploadsDrained());
    const RecordingManifest uploaded = row(take.id);
    ASSERT_TRUE(uploaded.chapterId);
    // Every chapter poll now answers with another chapter's id, marked completed.
    dev::controlPost("/faults", {{"method", "GET"},
                                 {"pathPrefix", "/chapters/"},
                                 {"status", 200},
                                 {"body", {{"id", "someone-elses"}, {"status", "COMPLETED"}}}});
    test::run(controller->pollRemoteProcessingState());
    // Neither the chapter id nor the status changes.
    EXPECT_EQ(row(take.id).chapterId, uploaded.chapterId);
    EXPECT_EQ(row(take.id).status, uploaded.status);
}

// A presign request that stalls during a queue pass is cut by the no-progress limit: the pass
// ends, the recording waits for the network, and the next pass uploads it once.
TEST_F(ControllerUploads, AStalledRequestInAQueuePassIsCutAndTheNextPassUploads) {
    qputenv("QUILLMARK_HTTP_STALL_TIMEOUT_MS", "300");
    struct Restore {
        ~Restore() { qunsetenv("QUILLMARK_HTTP_STALL_TIMEOUT_MS"); }
    } restore;
    test::run(controller->bootstrap());
    signInThroughBrowser();
    // A queued recording stored directly in the database.
    const RecordingManifest queued = dev::queuedRecording(database, scratch.path(), "queued-stall",
                                                          dev::kCampaign, clock.now(), {200000});
    // The presign request stalls for 1500 ms, past the 300 ms limit.
    dev::controlPost(
        "/faults", {{"method", "POST"}, {"pathPrefix", "/chapters/upload-url"}, {"delayMs", 1500}});
    // The cut request ends the pass, and the take waits for the network.
    test::run(controller->tickQueuedUploads());
    // A stall counts as a network problem, not as a failure.
    EXPECT_EQ(row(queued.id).status, RecordingStatus::waitingForNetwork);
    EXPECT_TRUE(controller->signedIn());
    // The next pass sends it; the delay fault is still set, yet it succeeds.
    test::run(controller->tickQueuedUploads());
    EXPECT_EQ(row(queued.id).status, RecordingStatus::processing)
        << row(queued.id).failureMessage.value_or("");
    EXPECT_EQ(dev::controlGet("/chapters").at("chapters").size(), 1u);
    // No upload progress is left over once the upload is sent.
    EXPECT_TRUE(controller->property("uploadProgress").toMap().isEmpty())
        << "no progress once sent";
}

// A take sealed on the way out (Stop and Quit, the session's end) is queued when it is sealed;
// one stopped with Done and left awaiting the choice comes back awaiting it, and uploads once
// the user picks Upload on its row.
TEST_F(ControllerUploads, OnlyTakesSealedOnTheWayOutAreQueuedByThemselves) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    // Stop and Quit during a take.
    test::run(controller->startRecording(CaptureMode::micOnly));
    // The id of the take running when Stop and Quit is chosen.
    const std::string quit = controller->activeRecording()->id;
    // Sealed on the way out, the take is queued for upload at once.
    test::run(controller->stopForQuit());
    EXPECT_EQ(row(quit).status, RecordingStatus::uploadQueued);
    // Disposes the controller, as the quit ends the program.
    controller->dispose();
    // An earlier take stopped with Done, its window closed before the choice.
    RecordingManifest chosen = dev::queuedRecording(database, scratch.path(), "chosen",
                                                    dev::kCampaign, clock.now(), {200000});
    // Stored as stopped, as after Done with the window closed before the choice.
    chosen = chosen.copyWith(clock.now(), {.status = RecordingStatus::stopped});
    test::run(database.upsertRecording(chosen));

    // The next start, with the same session store.
    OtherWindow next(*this, sessionStore);
    RecorderController &again = next.controller;
    test::run(again.bootstrap());
    // The start-up pass sent the queued take.
    EXPECT_EQ(row(quit).status, RecordingStatus::processing) << "sent by the start-up pass";
    // The stopped take is left for the user to choose.
    EXPECT_EQ(row(chosen.id).status, RecordingStatus::stopped) << "still the user's to choose";
    // Upload chosen on its row.
    again.requestRetryUpload(QString::fromStdString(chosen.id));
    test::run(again.backgroundUploadsDrained());
    EXPECT_EQ(row(chosen.id).status, RecordingStatus::processing)
        << row(chosen.id).failureMessage.value_or("");
    again.dispose();
}

TEST_F(ControllerUploads, StartUpRecoversWhatACrashLeftBehind) {
    // Opens the database directly, since no controller has bootstrapped yet.
    test::run(database.open());
    // A minimal row at kStart with the given status.
    const auto manifest = [&](const std::string &id, RecordingStatus status) {
        return RecordingManifest{.id = id, .campaignId = dev::kCampaign, .platform = "linux", .appVersion = "1.4.0",
                                 .status = status, .createdAt = kStart, .updatedAt = kStart, .startedAt = kStart};
    };
    // Stores a row, a 4096-byte audio file and a sealed segment for it.
    const auto withSegment = [&](const std::string &id, RecordingStatus status) {
        test::run(database.upsertRecording(manifest(id, status)));
        const QString file = scratch.file(QString::fromStdString("recordings/" + id + "/000000.m4a"));
        QDir().mkpath(QFileInfo(file).path());
        test::writeFile(file, QByteArray(4096, 's'));
        test::run(database.addSegment(RecordingSegment{.recordingId = id, .filePath = file.toStdString(),
                                                       .durationMs = 100, .byteLength = 4096,
                                                       .sha256 = std::string(64, 'b'), .sealedAt = kStart}));
    };
    // Left recording with a sealed segment: recovered and queued for upload.
    withSegment("crashed-while-recording", RecordingStatus::recording);
    withSegment("crashed-while-uploading", RecordingStatus::uploading);
    // Killed after its chapter was made, before the local audio went.
    withSegment("killed-after-the-chapter", RecordingStatus::processing);
    // A paused row with no segment and no file: nothing to recover, so its row is removed.
    test::run(database.upsertRecording(manifest("never-sealed", RecordingStatus::paused)));
    // Moves the clock, so the recovered stop time differs from kStart.
    clock.advance(1h);

    test::run(controller->bootstrap()); // signed out: recovered, not uploaded
    // Reports one recovered recording, although the one left uploading is queued as well.
    EXPECT_EQ(controller->statusMessage(), "Recovered 1 local recording after an interrupted session.");
    const RecordingManifest recovered = row("crashed-while-recording");
    EXPECT_EQ(recovered.status, RecordingStatus::uploadQueued);
    EXPECT_EQ(recovered.stoppedAt, clock.now());
    EXPECT_EQ(recovered.failureMessage, "Recovered after the app closed before upload could start.");
    // An interrupted upload goes back into the queue.
    EXPECT_EQ(row("crashed-while-uploading").status, RecordingStatus::uploadQueued);
    // Its chapter exists, so it stays processing.
    EXPECT_EQ(row("killed-after-the-chapter").status, RecordingStatus::processing);
    EXPECT_FALSE(
        QFileInfo::exists(scratch.file(QStringLiteral("recordings/killed-after-the-chapter"))))
        << "its local audio is removed as the upload would have";
    EXPECT_TRUE(QFileInfo::exists(
        scratch.file(QStringLiteral("recordings/crashed-while-recording/000000.m4a"))));
    // Three rows remain; the one without audio is gone.
    EXPECT_EQ(rows().size(), 3u); // the row without audio is gone

    // Signing in resumes the queue: both are uploaded.
    signInThroughBrowser();
    // After sign-in the queued rows are sent; all three are processing.
    for (const auto &recording : rows()) EXPECT_EQ(recording.status, RecordingStatus::processing) << recording.id;
    // Two new chapters: the row that already had one sends nothing.
    EXPECT_EQ(dev::controlGet("/chapters").at("chapters").size(), 2u);
}

// A plain second launch while another instance records and uploads: what looks like a crash's
// leftovers is that instance's work in progress, and stays as it is.
TEST_F(ControllerUploads, ASecondInstanceLeavesTheFirstOnesRecordingsAlone) {
    test::run(database.open());
    // Stores a row and real fragmented audio, with a sealed segment only when `sealed` is true.
    const auto stored = [&](const std::string &id, RecordingStatus status, bool sealed) {
        test::run(database.upsertRecording(RecordingManifest{.id = id, .campaignId = dev::kCampaign,
                                                             .platform = "linux", .appVersion = "1.4.0",
                                                             .status = status, .createdAt = kStart,
                                                             .updatedAt = kStart, .startedAt = kStart}));
        const QString file = scratch.file(QString::fromStdString("recordings/" + id + "/000000.m4a"));
        QDir().mkpath(QFileInfo(file).path());
        // Real audio, so a recovery would be able to seal it.
        test::writeAacFile(file, 2.0, 2, /*fragmented=*/true);
        // An unsealed take has a file but no segment.
        if (!sealed) return;
        test::run(database.addSegment(RecordingSegment{.recordingId = id, .filePath = file.toStdString(),
                                                       .durationMs = 2000, .byteLength = 4096,
                                                       .sha256 = std::string(64, 'b'), .sealedAt = kStart}));
    };
    // A take the first instance is still recording.
    stored("being-recorded", RecordingStatus::recording, false);
    // A take the first instance is still uploading.
    stored("being-uploaded", RecordingStatus::uploading, true);
    clock.advance(1h);

    // The first window holds the uploader role.
    auto first = std::make_unique<UploaderRole>();
    // The first window holds the uploader role.
    ASSERT_TRUE(first->take());
    // Tells this controller that another instance runs.
    controller->setAnotherInstanceRuns(true);
    test::run(controller->bootstrap());
    // No recovery message: nothing was recovered.
    EXPECT_FALSE(controller->statusMessage().has_value()) << *controller->statusMessage();
    EXPECT_EQ(row("being-recorded").status, RecordingStatus::recording);
    // The unsealed take was not sealed.
    EXPECT_TRUE(test::run(database.segmentsForRecording("being-recorded")).empty());
    EXPECT_EQ(row("being-uploaded").status, RecordingStatus::uploading);

    // It records, but never uploads: its take waits in the shared queue for the first one.
    signInThroughBrowser();
    // This window records a take of its own.
    const RecordingManifest own = recordAndStop();
    test::run(controller->uploadStoppedRecording());
    test::run(controller->backgroundUploadsDrained());
    // Neither the upload request nor the tick sends it while the role is held elsewhere.
    test::run(controller->tickQueuedUploads());
    // Its own take waits in the shared queue.
    EXPECT_EQ(row(own.id).status, RecordingStatus::uploadQueued);
    EXPECT_EQ(controller->statusMessage(), "Upload queued. Another open Quillmark Recorder window sends it.");
    // Nothing reached the server.
    EXPECT_TRUE(dev::controlGet("/chapters").at("chapters").empty());

    // The first window quits: this one takes the role on its next tick, sends its own take and
    // puts back what the first one was sending.
    first.reset();
    // With the role free, this tick takes it, sends its own take and queues what the first window
    // was sending.
    test::run(controller->tickQueuedUploads());
    EXPECT_EQ(row(own.id).status, RecordingStatus::processing) << row(own.id).failureMessage.value_or("");
    // The take that was being uploaded is no longer marked uploading.
    EXPECT_NE(row("being-uploaded").status, RecordingStatus::uploading);
}

// The uploader role follows a lock that any window can take once its holder is gone: a holder
// killed with SIGKILL leaves its lock file behind, and that no longer counts.
TEST(UploaderRoleLock, PassesOnWhenItsHolderQuitsOrIsKilled) {
    // A scratch folder for the lock file.
    test::ScratchAppSupport scratch;
    {
        // The first holder takes the role.
        UploaderRole first;
        ASSERT_TRUE(first.take());
        UploaderRole second;
        // One holder at a time.
        EXPECT_FALSE(second.take()) << "one holder at a time";
        // Released, the role passes to the next.
        first.release();
        EXPECT_TRUE(second.take());
    }
    // A holder in another process, killed: its pid is written in the lock as QLockFile writes it.
    QProcess holder;
    // A live process whose pid goes into a handwritten lock file.
    holder.start(QStringLiteral("sleep"), {QStringLiteral("60")});
    ASSERT_TRUE(holder.waitForStarted());
    // The lock file's path in the scratch folder.
    const QString path = scratch.file(QStringLiteral("uploader.lock"));
    // Pid, process name and host name on separate lines, the layout QLockFile reads back.
    test::writeFile(path, QByteArray::number(holder.processId()) + "\nsleep\n" +
                              QSysInfo::machineHostName().toUtf8() + "\n");
    UploaderRole next;
    // A live process's pid holds the role.
    EXPECT_FALSE(next.take()) << "a live holder keeps the role";
    ::kill(static_cast<pid_t>(holder.processId()), SIGKILL);
    // Waits until the killed process is gone.
    holder.waitForFinished();
    // The killed process's lock no longer counts.
    EXPECT_TRUE(next.take()) << "a killed holder's lock is stale";
}

TEST_F(ControllerUploads, StartUpKeepsTheCaptureFileOfATakeThatWasNeverSealed) {
    test::run(database.open());
    // The capture file's path for a take, with its folder made.
    const auto captureFile = [&](const std::string &id) {
        const QString file = scratch.file(QString::fromStdString("recordings/" + id + "/000000.m4a"));
        QDir().mkpath(QFileInfo(file).path());
        return file;
    };
    // One start-up case: the stored row, what the process left on disk and what start-up must make
    // of it.
    struct Take {
        std::string id;
        RecordingStatus status;
        CaptureMode mode;
        // What the process left: a capture file (null: none) and whether the stop sealed it.
        std::optional<QByteArray> file;
        bool sealed;
        // After start-up: uploadQueued, the status as it was, or gone.
        std::optional<RecordingStatus> then;
        // The file after start-up when it changed: a fragment cut off at its end is removed.
        std::optional<QByteArray> kept = std::nullopt;
    };
    // Killed inside its third second: the first two fragments are whole.
    const QString scratchFile = scratch.file(QStringLiteral("take.m4a"));
    // A 3.5 s fragmented file whose fragments the killed case is cut from.
    test::writeAacFile(scratchFile, 3.5, 2, true);
    const QByteArray whole = test::readFile(scratchFile);
    // Cut 100 bytes before fragmentStart(whole, 3), so only the first two fragments end whole.
    const QByteArray killed = whole.left(test::fragmentStart(whole, 3) - 100);
    // Queued: the killed take, cut at fragmentStart(whole, 2), and the paused one with a whole
    // file. Gone: no file, an empty file, a text file. Stopped takes stay stopped, file or not.
    const std::vector<Take> takes{
        {"killed-while-recording", RecordingStatus::recording, CaptureMode::micPlusAppAudio, killed,
         false, RecordingStatus::uploadQueued, whole.left(test::fragmentStart(whole, 2))},
        {"ended-while-paused", RecordingStatus::paused, CaptureMode::micOnly, whole, false,
         RecordingStatus::uploadQueued},
        {"no-file", RecordingStatus::interrupted, CaptureMode::micOnly, std::nullopt, false,
         std::nullopt},
        {"empty-file", RecordingStatus::recording, CaptureMode::micOnly, QByteArray(), false,
         std::nullopt},
        {"not-audio", RecordingStatus::paused, CaptureMode::micOnly, QByteArray("a text file"),
         false, std::nullopt},
        // Stopped with Done, then the window closed: it still waits for the user's choice.
        {"stopped-then-closed", RecordingStatus::stopped, CaptureMode::micOnly, whole, true,
         RecordingStatus::stopped},
        {"stopped-without-audio", RecordingStatus::stopped, CaptureMode::micOnly, std::nullopt,
         false, RecordingStatus::stopped},
    };
    // Stores each take's row; a take with a file gets it, and a sealed segment when marked sealed.
    for (const Take &take : takes) {
        test::run(database.upsertRecording(RecordingManifest{
            .id = take.id, .campaignId = dev::kCampaign, .captureMode = take.mode, .platform = "linux",
            .appVersion = "1.4.0", .status = take.status, .createdAt = kStart, .updatedAt = kStart,
            .startedAt = kStart}));
        // No file: only the row is stored.
        if (!take.file) continue;
        const QString file = captureFile(take.id);
        test::writeFile(file, *take.file);
        // Sealed: a segment describing the whole file.
        if (take.sealed) {
            test::run(database.addSegment(RecordingSegment{.recordingId = take.id, .filePath = file.toStdString(),
                                                           .durationMs = 3500, .byteLength = take.file->size(),
                                                           .sha256 = std::string(64, 'b'), .sealedAt = kStart}));
        }
    }
    // Moves the clock, so recovery times differ from kStart.
    clock.advance(1h);

    test::run(controller->bootstrap()); // signed out: recovered, not uploaded
    // Two takes recovered: the killed one and the paused one.
    EXPECT_EQ(controller->statusMessage(),
              "Recovered 2 local recordings after interrupted sessions.");
    for (const Take &take : takes) {
        SCOPED_TRACE(take.id);
        const std::vector<RecordingManifest> all = rows();
        const auto found = std::find_if(all.begin(), all.end(), [&](const auto &r) { return r.id == take.id; });
        // The file expected after start-up: the trimmed bytes when set, else the file as written,
        // else empty.
        const QByteArray kept = take.kept.value_or(take.file.value_or(QByteArray()));
        // Only takes that had a file are checked on disk.
        if (take.file) {
            // Files are never removed here.
            EXPECT_EQ(test::readFile(captureFile(take.id)), kept);
        }
        // Takes with no outcome must have no row.
        if (!take.then) {
            EXPECT_EQ(found, all.end());
            continue;
        }
        ASSERT_NE(found, all.end());
        EXPECT_EQ(found->status, *take.then);
        // Only queued takes get the checks below.
        if (*take.then != RecordingStatus::uploadQueued) continue;
        EXPECT_EQ(found->stoppedAt, clock.now());
        EXPECT_EQ(found->failureMessage, "Recovered after the app closed before upload could start.");
        // A sealed take keeps its segment.
        if (take.sealed) continue;

        // Described from the file as the seal at stop would have.
        const auto segments = test::run(database.segmentsForRecording(take.id));
        // An unsealed take gets exactly one new segment.
        ASSERT_EQ(segments.size(), 1u);
        const RecordingSegment &segment = segments[0];
        const QString file = captureFile(take.id);
        EXPECT_EQ(segment.index, 0);
        // The segment stores the file's absolute path.
        EXPECT_EQ(segment.filePath, QFileInfo(file).absoluteFilePath().toStdString());
        EXPECT_EQ(segment.byteLength, kept.size());
        // The hash is of the bytes kept, so it matches the trimmed file.
        EXPECT_EQ(segment.sha256, QCryptographicHash::hash(kept, QCryptographicHash::Sha256).toHex().toStdString());
        EXPECT_EQ(segment.codec, "aac-lc");
        EXPECT_EQ(segment.sampleRate, 48000);
        // Two channels for app-audio capture, one for the microphone alone.
        EXPECT_EQ(segment.channelCount, take.mode == CaptureMode::micPlusAppAudio ? 2 : 1);
        EXPECT_EQ(segment.sealedAt, clock.now());
        // The row's totals follow the new segment.
        EXPECT_EQ(found->totalDurationMs, segment.durationMs);
        EXPECT_EQ(found->totalBytes, segment.byteLength);
        EXPECT_EQ(found->lastSealedAt, segment.sealedAt);
        // Two whole fragments: 2 × 47 × 1024 × 1000 / 48000 = 2005 ms in integer arithmetic.
        if (take.file == killed) EXPECT_EQ(segment.durationMs, 2 * 47 * 1024 * 1000 / 48000) << "only whole fragments";
        // The length matches the probed file within 1 ms.
        EXPECT_NEAR(double(segment.durationMs), test::probedDurationSeconds(file) * 1000, 1.0) << "as long as the file";
    }

    // Signing in resumes the queue: the two are uploaded, the killed take as far as it goes; the
    // stopped one waits for the user.
    signInThroughBrowser();
    // After sign-in the killed take is uploaded.
    const RecordingManifest uploaded = row("killed-while-recording");
    EXPECT_EQ(uploaded.status, RecordingStatus::processing) << uploaded.failureMessage.value_or("");
    // Two chapters: one for each recovered take.
    EXPECT_EQ(dev::controlGet("/chapters").at("chapters").size(), 2u);
    ASSERT_TRUE(uploaded.chapterId);
    int decoded = 0;
    const auto objects = dev::controlGet("/objects");
    // Probes each object stored for the killed take's chapter.
    for (const auto &object : objects.at("objects")) {
        // Skips objects of other chapters.
        if (object.at("chapterId") != *uploaded.chapterId) continue;
        // The object's path in the dev server's data folder.
        const QString path = QString::fromStdString(dev::server().dataDir() + "/" + object.at("key").get<std::string>());
        // The uploaded audio is as long as the recorded length, within 1.1 s.
        EXPECT_NEAR(test::probedDurationSeconds(path), double(uploaded.totalDurationMs) / 1000, 1.1);
        ++decoded;
    }
    // Exactly one object belongs to that chapter.
    EXPECT_EQ(decoded, 1);
}

TEST_F(Controller, StartUpReadsTheNewestRecordingsAndTheRestWhenAsked) {
    test::run(database.open());
    // Three more recordings than the first page holds.
    const int total = RecorderController::kFirstRecordingsPage + 3;
    // Each newer by a minute, so order by update time is known.
    for (int i = 0; i < total; ++i) {
        test::run(database.upsertRecording(RecordingManifest{
            .id = "r" + std::to_string(i), .campaignId = dev::kCampaign, .status = RecordingStatus::complete,
            .createdAt = kStart, .updatedAt = kStart + std::chrono::minutes(i)}));
    }
    test::run(controller->bootstrap());
    // Start-up reads only the first page.
    ASSERT_EQ(controller->recentRecordings().size(), std::size_t(RecorderController::kFirstRecordingsPage));
    // Newest first.
    EXPECT_EQ(controller->recentRecordings().front().id, "r" + std::to_string(total - 1));
    EXPECT_FALSE(controller->recentRecordingsComplete());

    int notified = 0;
    // Counts change signals while the rest loads.
    QObject::connect(controller.get(), &RecorderController::changed, [&] { ++notified; });
    test::run(controller->loadRemainingRecordings());
    EXPECT_EQ(controller->recentRecordings(), rows());
    EXPECT_TRUE(controller->recentRecordingsComplete());
    // Loading the rest signals once.
    EXPECT_EQ(notified, 1);
    // Everything is read, so no further signal.
    test::run(controller->loadRemainingRecordings()); // read already: nothing happens
    EXPECT_EQ(notified, 1);
}

TEST_F(ControllerUploads, PollingSkipsMissingChaptersAndShowsOtherFailures) {
    test::run(database.open());
    // A processing row whose chapter the server does not know.
    const RecordingManifest gone{.id = "gone", .campaignId = dev::kCampaign, .status = RecordingStatus::processing,
                                 .createdAt = kStart, .updatedAt = kStart,
                                 .chapterId = std::string("chapter-unknown")};
    test::run(database.upsertRecording(gone));
    test::run(controller->bootstrap());
    signInThroughBrowser();

    // An unknown chapter is skipped without an error.
    test::run(controller->pollRemoteProcessingState());
    EXPECT_FALSE(controller->errorMessage()) << *controller->errorMessage();
    // Its row is unchanged.
    EXPECT_EQ(row("gone"), gone);

    // All chapter polls now fail with 500.
    dev::controlPost("/faults", {{"method", "GET"}, {"pathPrefix", "/chapters/"}, {"status", 500}});
    test::run(controller->pollRemoteProcessingState());
    // Other failures are shown with their status.
    EXPECT_EQ(controller->errorMessage(), "Quillmark API request failed with HTTP 500.");
    EXPECT_EQ(row("gone"), gone);
}

TEST_F(ControllerUploads, DiscardRemovesTheStoppedRecordingAndItsFiles) {
    test::run(controller->bootstrap());
    signInThroughBrowser();
    const RecordingManifest stopped = recordAndStop();
    // The stopped take on screen cannot be deleted from the list.
    test::run(controller->deleteRecording(stopped));
    // Refused, and the row stays.
    EXPECT_EQ(controller->errorMessage(), "Stop the active recording before deleting it.");
    EXPECT_EQ(rows().size(), 1u);

    // Discard removes the row and its files.
    test::run(controller->discardStoppedRecording());
    EXPECT_FALSE(controller->activeRecording());
    EXPECT_TRUE(rows().empty());
    // The take's folder is gone.
    EXPECT_FALSE(QFileInfo::exists(scratch.file(QStringLiteral("recordings/take"))));
    EXPECT_EQ(controller->statusMessage(),
              "Removed the local recording from this device. It will no longer upload to Quillmark.");
    EXPECT_FALSE(controller->errorMessage());

    test::run(controller->openDiagnosticsFolder());
    // The diagnostics folder opens as a file URL with a trailing slash.
    EXPECT_EQ(hostApp.openedUrls.back(), QUrl::fromLocalFile(scratch.file(QStringLiteral("diagnostics"))).toString().toStdString() + "/");
}

TEST_F(Controller, CompositionRootStartsTheControllerOnce) {
    // A composition root over the app bus with a factory giving a fake backend.
    QuillmarkRecorderAppState root(bus.app(), [](BinaryMessenger &) { return std::make_unique<FakeBackend>(); });
    // Subscribed before start, so the finished signal is not missed.
    QCoro::Task<> finished = [](QuillmarkRecorderAppState *state) -> QCoro::Task<> {
        co_await qCoro(state, &QuillmarkRecorderAppState::finished);
    }(&root);
    // Starts bootstrapping.
    root.start();
    test::run(std::move(finished));
    EXPECT_FALSE(root.bootstrapError());
    ASSERT_NE(root.controller(), nullptr);
    EXPECT_FALSE(root.controller()->isBusy());
    EXPECT_FALSE(root.controller()->session());

    // A factory that gives no backend.
    QuillmarkRecorderAppState broken(bus.app(), [](BinaryMessenger &) { return std::unique_ptr<RecorderBackend>(); });
    // The error is set on construction, before any start.
    EXPECT_EQ(broken.bootstrapError(), "Bad state: No capture backend for this platform");
}

TEST(VersionLabel, JoinsTheBuildNumber) {
    // Both parts are trimmed and the build number is joined with '+'.
    const VersionInfo withBuild = VersionInfo::from(" 1.4.0 ", "42\n");
    EXPECT_EQ(withBuild.label, "1.4.0+42");
    EXPECT_EQ(withBuild.version, "1.4.0");
    // A blank build number leaves the label as the version alone.
    const VersionInfo noBuild = VersionInfo::from("1.4.0", " ");
    EXPECT_EQ(noBuild.label, "1.4.0");
    EXPECT_EQ(noBuild.version, "1.4.0");
}

TEST(AppBridgeWithoutHost, ReportsUnsupportedOperations) {
    // A bus with no host handlers registered.
    MessageBus bus;
    AppBridge bridge(bus.app());
    // Opening a link with no host fails as unsupported.
    EXPECT_EQ(test::failureOf(bridge.openExternalUrl("https://example.com")),
              "Unsupported operation: The current platform cannot open external links yet.");
    EXPECT_EQ(test::failureOf(bridge.restartApp()), "Unsupported operation: Restart is not supported on this platform.");
    // No host: no pending link.
    EXPECT_FALSE(test::run(bridge.consumePendingIncomingLink()));
}

TEST(RuntimeEventFromPayload, MapsTypeTextsExactly) {
    using T = RecorderRuntimeEventType;
    // Only these lowercase types map; other case, empty, number or missing type give error.
    const std::vector<std::pair<Value, T>> cases = {
        {"level_changed", T::levelChanged}, {"segment_sealed", T::segmentSealed}, {"interrupted", T::interrupted},
        {"source_lost", T::sourceLost},     {"stopped", T::stopped},              {"STOPPED", T::error},
        {"", T::error},                     {3, T::error},                        {Value(), T::error}};
    for (const auto &[type, expected] : cases) {
        ValueMap map{{"level", 0.5}};
        // A null type leaves the key out.
        if (!type.isNull()) map.set(Value("type"), type);
        const RecorderRuntimeEvent event = runtimeEventFromPayload(map);
        EXPECT_EQ(event.type, expected) << type;
        // The payload is kept whole, whatever the type.
        EXPECT_EQ(event.payload, map);
    }
}

TEST(Pkce, VerifierChallengeAndAuthorizationUrl) {
    const std::vector<std::pair<std::string, std::string>> challenges = {
        {"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"}, // RFC 7636, B
        {dev::kVerifier, dev::kChallenge}};
    // Each verifier yields its expected challenge.
    for (const auto &[verifier, expected] : challenges) EXPECT_EQ(pkce::challenge(verifier), expected);
    // Fifty verifiers, each 43 characters from the URL-safe alphabet.
    for (int i = 0; i < 50; ++i) {
        const std::string verifier = pkce::createVerifier();
        EXPECT_EQ(verifier.size(), 43u);
        // Only letters, digits, '-' and '_'.
        EXPECT_EQ(verifier.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << verifier;
    }
    // Two new verifiers differ.
    EXPECT_NE(pkce::createVerifier(), pkce::createVerifier());

    // Unreserved characters stay, a space becomes '+', reserved characters are percent-encoded,
    // and each byte outside ASCII is percent-encoded.
    const std::vector<std::pair<std::string, std::string>> encoded = {
        {"AZaz09-._~", "AZaz09-._~"},
        {"openid profile email", "openid+profile+email"},
        {"quillmark-recorder://auth/callback", "quillmark-recorder%3A%2F%2Fauth%2Fcallback"},
        {"a+b=c&d", "a%2Bb%3Dc%26d"},
        {"\xC3\xA9", "%C3%A9"}};
    // Each text encodes to its expected form.
    for (const auto &[text, expected] : encoded) EXPECT_EQ(pkce::encodeQueryComponent(text), expected);

    // The parameters come in this fixed order, with the challenge method S256.
    EXPECT_EQ(pkce::buildBrowserAuthUrl("https://auth.example", "CH", "ST"),
              "https://auth.example/oauth/authorize?response_type=code&client_id=quillmark-recorder"
              "&redirect_uri=quillmark-recorder%3A%2F%2Fauth%2Fcallback&scope=openid+profile+email&state=ST"
              "&code_challenge=CH&code_challenge_method=S256&brand_hint=quillmark");
}

// A status says what the service answered; otherwise the user reads a sentence, not a type
// name, a library's wording or an errno; our own texts stay as they are.
TEST(DescribeError, GivesTheStatusOrASentence) {
    // Wraps an error as an exception pointer and describes it.
    const auto text = [](auto error) { return RecorderController::describeError(std::make_exception_ptr(error)); };
    // A status error names the status.
    EXPECT_EQ(text(HttpRequestError(HttpErrorKind::badResponse, 502, "Bad gateway")),
              "Quillmark API request failed with HTTP 502.");
    // A connection error gives the reach sentence, not the library's wording.
    EXPECT_EQ(
        text(HttpRequestError(HttpErrorKind::connectionError, std::nullopt, "Connection refused")),
        "Quillmark could not be reached. Check your internet connection; Quillmark Recorder tries "
        "again on "
        "its own.");
    // An unreadable reply gives a sentence, not the parser's message.
    EXPECT_EQ(
        text(ReplyFormatError("The reply is not valid JSON: [json.exception.parse_error.101] ...")),
        "Quillmark sent an answer this version of Quillmark Recorder cannot read. Try again later; "
        "if it "
        "keeps happening, update Quillmark Recorder.");
    // ENOTDIR gives a sentence about something in the way.
    EXPECT_EQ(text(FileSystemError("Cannot create folder", "/data/recordings", ENOTDIR)),
              "Something else is in the way of a file or folder Quillmark Recorder needs in its "
              "data folder. Move "
              "it away and start the app again.");
    // ENOSPC gives the full-disk sentence.
    EXPECT_EQ(
        text(FileSystemError("Cannot write", "/data/x", ENOSPC)),
        "The disk is full. Free some space, then try again; nothing recorded so far is lost.");
    // A database full error gives the same sentence.
    EXPECT_EQ(
        text(DatabaseError("database or disk is full", 13)),
        "The disk is full. Free some space, then try again; nothing recorded so far is lost.");
    // A StateError gets the "Bad state: " prefix.
    EXPECT_EQ(text(StateError("x")), "Bad state: x");
    // A TypeError is shown as it is.
    EXPECT_EQ(text(TypeError("type 'Null' is not a subtype of type 'String'")),
              "type 'Null' is not a subtype of type 'String'");
}

} // namespace
