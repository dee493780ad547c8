// The update service against a fake native updater on the host side of a real message bus.

#include <QCoro/QCoroSignal>

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "engine/binary_messenger.h"
#include "engine/event_channel.h"
#include "engine/method_channel.h"
#include "services/desktop_update_service.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace std::chrono;
using json = nlohmann::ordered_json;

namespace {

// The fixed time each harness starts at; kStoredCheck equals the lastUpdateCheckAt in the stored
// settings strings used below.
const Timestamp kNow = sys_days{2026y / 3 / 7} + 21h + 5min;
const Timestamp kStoredCheck = sys_days{2026y / 3 / 1} + 8h;
const QString kSettingsFile = QStringLiteral("recorder_settings.json");
// A feed URL only; the two blank fields are the Windows installer links.
const DesktopUpdateConfig kFeed{"https://updates.example/appcast.xml", "", ""};
// Both Windows track installer links are set; the bootstrap test shows that one link alone leaves
// the mode unconfigured.
const DesktopUpdateConfig kTrackInstallers{"", "https://updates.example/stable.appinstaller",
                                           "https://updates.example/beta.appinstaller"};

// The native updater's side of both channels. A method without a scripted answer is "not
// implemented", as on a host without an updater.
class FakeUpdater {
public:
    // Registers on the host end of the bus under the bridge's channel names, so calls the service
    // sends from the app end arrive here.
    explicit FakeUpdater(BinaryMessenger &host)
        : methods_(DesktopUpdateBridge::kMethodChannel, host),
          events_(DesktopUpdateBridge::kEventChannel, host) {
        // Each call is recorded before it is answered, and a scripted error takes priority over a
        // scripted reply for the same method.
        methods_.setMethodCallHandler(
            [this](const MethodCall &call, std::unique_ptr<MethodResult> result) {
                calls.push_back(call);
                if (const auto error = errors.find(call.method); error != errors.end()) {
                    result->error("updater_error", error->second);
                } else if (const auto reply = replies.find(call.method); reply != replies.end()) {
                    result->success(reply->second);
                } else {
                    result->notImplemented();
                }
            });
        // Listening keeps the sink so that tests can push events; cancelling sets the flag the
        // dispose test checks.
        events_.setStreamHandler(
            {[this](const Value &, EventSink newSink) { sink.emplace(std::move(newSink)); },
             [this](const Value &) { cancelled = true; }});
    }

    std::vector<std::string> methods() const {
        std::vector<std::string> names;
        for (const auto &call : calls)
            names.push_back(call.method);
        return names;
    }

    // Every call received, in arrival order, including the ones answered with an error.
    std::vector<MethodCall> calls;
    // Successful answers keyed by method name.
    std::map<std::string, Value> replies;
    // Error messages keyed by method name, each sent with the code updater_error.
    std::map<std::string, std::string> errors;
    // Empty until the service subscribes to the event channel.
    std::optional<EventSink> sink;
    bool cancelled = false;

private:
    MethodChannel methods_;
    EventChannel events_;
};

// One service with everything it talks to; the settings file is written before it starts.
struct Harness {
    // Members are built in declaration order, so the scratch folder, bus, clock, store and
    // telemetry exist before the service that is given them. The settings file is written after
    // construction but before any bootstrap reads it.
    explicit Harness(std::string platform, DesktopUpdateConfig config = {},
                     const char *storedSettings = nullptr)
        : updater(bus.host()), service(bridge, "1.4.0", UpdateChannel::stable, std::move(platform),
                                       store, telemetry, std::move(config), clock) {
        if (storedSettings) test::writeFile(dir.file(kSettingsFile), storedSettings);
        // Each change notification appends a snapshot of the state, so tests can count
        // notifications and inspect intermediate states such as checking.
        service.addListener([this] { seen.push_back(service.state()); });
    }

    // Every diagnostics line so far as "event {caller's payload}".
    std::vector<std::string> loggedEvents() {
        // A line of its own, queued last, so every earlier line is in the file once it is.
        test::run(telemetry.track(TelemetryEvent::recoveryRestored));
        std::vector<std::string> events;
        for (const QByteArray &line :
             test::readFile(dir.file(QStringLiteral("diagnostics/telemetry.log"))).split('\n')) {
            if (line.isEmpty()) continue;
            json parsed = json::parse(line.toStdString());
            // Marker events are skipped, including any logged by an earlier call to this method.
            if (parsed["event"] == "recovery_restored") continue;
            // The members the service adds are dropped, so expectations show only the caller's
            // payload.
            parsed["payload"].erase("platform");
            parsed["payload"].erase("appVersion");
            events.push_back(parsed["event"].get<std::string>() + " " + parsed["payload"].dump());
        }
        // Emptying the log makes each call return only the events since the previous one.
        test::writeFile(dir.file(QStringLiteral("diagnostics/telemetry.log")), "");
        return events;
    }

    json storedSettings() const {
        return json::parse(test::readFile(dir.file(kSettingsFile)).toStdString());
    }

    // Waits until every call made so far has reached the updater and been answered.
    void flushCalls() {
        // The fake has no answer for this method and replies "not implemented", so the failure is
        // expected and ignored; its round trip follows the calls sent before it.
        MethodChannel probe(DesktopUpdateBridge::kMethodChannel, bus.app());
        test::failureOf(probe.invokeMethod("probe"));
        // The probe is removed so that tests see only the service's calls.
        std::erase_if(updater.calls, [](const MethodCall &call) { return call.method == "probe"; });
    }

    test::ScratchAppSupport dir;
    MessageBus bus;
    FakeUpdater updater;
    ManualClock clock{kNow};
    // The store's default matches the build channel given to the service.
    RecorderSettingsStore store{UpdateChannel::stable};
    // The platform here is always windows; loggedEvents drops it, so expectations do not depend on
    // it.
    TelemetryService telemetry{"windows", "1.4.0", clock};
    DesktopUpdateBridge bridge{bus.app()};
    DesktopUpdateService service;
    std::vector<DesktopUpdateState> seen;
};

// Completes when the service next emits changed; used to wait for an event-stream update that
// arrives asynchronously.
QCoro::Task<> nextChange(DesktopUpdateService *service) {
    auto changed = qCoro(service, &DesktopUpdateService::changed);
    co_await std::move(changed);
}

ValueMap statusMap(std::initializer_list<ValueMap::Entry> entries) {
    return ValueMap(entries);
}

TEST(DesktopUpdateState, CopyWithKeepsSetsAndClearsAndBlankVersionsCountAsNone) {
    // Every optional member is set so that keeping, setting and clearing can each be seen.
    const auto full = DesktopUpdateState::initial(UpdateChannel::beta, "1.4.0")
                          .copyWith({.supportsManualCheck = true,
                                     .availableVersion = "2.0.0",
                                     .deferredUpdateVersion = "2.0.0",
                                     .lastSuccessfulCheckAt = kNow,
                                     .message = "m",
                                     .errorMessage = "e"});
    EXPECT_EQ(full.copyWith({}), full);
    // Designated members left out of the argument are kept; std::nullopt clears them.
    const auto cleared = full.copyWith(
        {.checking = true, .availableVersion = std::nullopt, .message = std::nullopt});
    EXPECT_TRUE(cleared.checking);
    EXPECT_TRUE(cleared.supportsManualCheck);
    EXPECT_EQ(cleared.availableVersion, std::nullopt);
    EXPECT_EQ(cleared.message, std::nullopt);
    EXPECT_EQ(cleared.errorMessage, "e");
    EXPECT_EQ(cleared.currentVersion, "1.4.0");

    // Absent, empty and whitespace-only versions, including non-ASCII white space, count as no
    // version; " 2.0 " counts because it has content besides its spaces.
    for (const auto &[version, counts] :
         std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, false},
                                                                  {"", false},
                                                                  {" \t\n", false},
                                                                  {"\u00a0\u2003", false},
                                                                  {" 2.0 ", true}}) {
        const auto state =
            full.copyWith({.availableVersion = version, .deferredUpdateVersion = version});
        EXPECT_EQ(state.updateAvailable(), counts) << version.value_or("none");
        EXPECT_EQ(state.hasDeferredInstall(), counts) << version.value_or("none");
    }
}

TEST(DesktopUpdateService, BootstrapPicksTheModeAndTheChannelInForceWithoutWriting) {
    // The uppercase channel is read as beta, as the store tests show.
    const char *stored =
        R"({"updateChannel":"BETA","lastUpdateCheckAt":"2026-03-01T08:00:00.000Z","deferredUpdateVersion":"2.0.0"})";
    using enum DesktopUpdateMode;
    using enum UpdateChannel;
    using namespace update_text;
    const DesktopUpdateConfig none;
    const DesktopUpdateConfig stableTrackOnly{"", kTrackInstallers.windowsStableInstallerUrl, ""};
    const DesktopUpdateConfig blankFeed{" ", "", ""};
    const struct {
        const char *platform = nullptr;
        DesktopUpdateConfig config;
        DesktopUpdateMode mode = unconfigured;
        UpdateChannel channel = stable;
        const char *message = nullptr;
    } cases[] = {
        // Windows keeps the build's channel whatever the file says.
        {"windows", none, unconfigured, stable, kUnconfigured},
        {"windows", kTrackInstallers, windowsTracks, stable, kWindowsTracks},
        {"windows", stableTrackOnly, unconfigured, stable, kUnconfigured},
        {"linux", none, unconfigured, beta, kUnconfigured},
        {"linux", kFeed, unconfigured, beta, kUnconfigured},
        {"macos", none, unconfigured, beta, kMacOSUnconfigured},
        {"macos", blankFeed, unconfigured, beta, kMacOSUnconfigured},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " " + c.message);
        // The file is written before bootstrap, but mode() is already decided at construction.
        Harness h(c.platform, c.config, stored);
        EXPECT_EQ(h.service.mode(), c.mode);
        test::run(h.service.bootstrap());

        // Bootstrap notifies listeners exactly once.
        ASSERT_EQ(h.seen.size(), 1u);
        const auto &state = h.service.state();
        EXPECT_EQ(state.currentChannel, c.channel);
        EXPECT_EQ(h.service.settings().updateChannel, c.channel);
        const bool tracks = c.mode == windowsTracks;
        EXPECT_EQ(state.supportsAutomaticChecks, tracks);
        EXPECT_FALSE(state.supportsManualCheck);
        EXPECT_FALSE(state.supportsInAppChannelSwitch);
        EXPECT_EQ(state.supportsGuidedTrackSwitch, tracks);
        EXPECT_EQ(state.message, c.message);
        // The stored check time and deferred version are shown in every mode, even without an
        // updater.
        EXPECT_EQ(state.lastSuccessfulCheckAt, kStoredCheck);
        EXPECT_EQ(state.deferredUpdateVersion, "2.0.0");
        // Bootstrap never rewrites the file, even on Windows, where the channel in force differs
        // from the stored one.
        EXPECT_EQ(test::readFile(h.dir.file(kSettingsFile)), QByteArray(stored));
        h.flushCalls();
        EXPECT_TRUE(h.updater.calls.empty()) << "only the macOS updater is ever called";
        // A second bootstrap fails with this exact text.
        EXPECT_EQ(test::failureOf(h.service.bootstrap()),
                  "Bad state: The update service has already started");
    }
}

TEST(DesktopUpdateService, CommandsBeforeStartUpFailAndLeaveTheStoredSettingsAlone) {
    Harness h("windows", {}, R"({"updateChannel":"beta","deferredUpdateVersion":"2.0.0"})");
    // Each command fails with its own text before start-up, without notifying listeners or writing
    // the file.
    EXPECT_EQ(test::failureOf(h.service.checkForUpdates(true)),
              "Bad state: Cannot check for updates before the update service has started");
    EXPECT_EQ(test::failureOf(h.service.setUpdateChannel(UpdateChannel::beta)),
              "Bad state: Cannot change the update channel before the update service has started");
    EXPECT_EQ(
        test::failureOf(h.service.installDeferredUpdate()),
        "Bad state: Cannot install the deferred update before the update service has started");
    EXPECT_EQ(h.storedSettings()["deferredUpdateVersion"], "2.0.0");
    EXPECT_TRUE(h.seen.empty());
}

TEST(DesktopUpdateService, WithoutANativeUpdaterCommandsStoreAndLogButReachNoUpdater) {
    for (const auto &[config, message] :
         {std::pair(DesktopUpdateConfig{}, update_text::kUnconfigured),
          std::pair(kTrackInstallers, update_text::kWindowsTracks)}) {
        SCOPED_TRACE(message);
        Harness h("windows", config,
                  R"({"updateChannel":"stable","deferredUpdateVersion":"2.0.0"})");
        test::run(h.service.bootstrap());
        h.seen.clear();

        // The guard's false value shows up as installAllowed:false in the logged check event.
        h.service.setInstallGuard(false);
        // Without an updater, a check only stores the clock time as the check time and keeps the
        // stored deferred version.
        test::run(h.service.checkForUpdates(false));
        EXPECT_EQ(h.storedSettings(),
                  json::parse(
                      R"({"updateChannel":"stable","lastUpdateCheckAt":"2026-03-07T21:05:00.000Z",)"
                      R"("deferredUpdateVersion":"2.0.0"})"));
        // A single notification, with checking already false, so no intermediate checking state is
        // shown.
        ASSERT_EQ(h.seen.size(), 1u);
        EXPECT_EQ(h.seen[0].lastSuccessfulCheckAt, kNow);
        EXPECT_EQ(h.seen[0].message, message);
        EXPECT_FALSE(h.seen[0].checking);

        // Choosing the channel already in force still stores and logs it.
        test::run(h.service.setUpdateChannel(UpdateChannel::stable));
        test::run(h.service.setUpdateChannel(UpdateChannel::beta));
        EXPECT_EQ(h.service.state().currentChannel, UpdateChannel::beta);
        EXPECT_EQ(h.storedSettings()["updateChannel"], "beta");
        // One notification each for the check and the two channel changes.
        EXPECT_EQ(h.seen.size(), 3u);
        EXPECT_EQ(h.loggedEvents(),
                  (std::vector<std::string>{
                      R"(update_check_started {"channel":"stable","installAllowed":false})",
                      R"(update_channel_changed {"channel":"stable"})",
                      R"(update_channel_changed {"channel":"beta"})"}));

        // A deferred version from the file is shown, but nothing here can install it.
        EXPECT_TRUE(h.service.state().hasDeferredInstall());
        // The failure text is the mode's own message after "Unsupported operation: ".
        EXPECT_EQ(test::failureOf(h.service.installDeferredUpdate()),
                  std::string("Unsupported operation: ") + message);
        h.flushCalls();
        EXPECT_TRUE(h.updater.calls.empty());
    }
}

TEST(DesktopUpdateService, AFailedSettingsWriteEndsTheCommandAndIsNotStoredLater) {
    for (const bool changingChannel : {false, true}) {
        SCOPED_TRACE(changingChannel ? "channel change" : "check");
        Harness h("linux", {}, R"({"updateChannel":"stable"})");
        test::run(h.service.bootstrap());
        h.seen.clear();
        const DesktopUpdateState before = h.service.state();

        // The settings cannot be written while a file stands where their folder should be.
        const QString blocker = h.dir.file(QStringLiteral("blocker"));
        test::writeFile(blocker, "a file, not a folder");
        // The variable is restored right after the call so that later writes reach the scratch
        // folder.
        qputenv("QUILLMARK_APP_SUPPORT_DIR", (blocker + QStringLiteral("/inside")).toUtf8());
        const std::string failure =
            changingChannel ? test::failureOf(h.service.setUpdateChannel(UpdateChannel::beta))
                            : test::failureOf(h.service.checkForUpdates(true));
        qputenv("QUILLMARK_APP_SUPPORT_DIR", h.dir.path().toUtf8());
        EXPECT_NE(failure.find("FileSystemException"), std::string::npos) << failure;
        // The failed write must leave the state, the listeners and the log untouched.
        EXPECT_EQ(h.service.state(), before);
        EXPECT_TRUE(h.seen.empty());
        EXPECT_TRUE(h.loggedEvents().empty());

        // The next successful write holds nothing of the failed command.
        h.clock.advance(1h);
        if (changingChannel) {
            test::run(h.service.checkForUpdates(true));
            // After a failed channel change, the check stores the old channel.
            EXPECT_EQ(h.storedSettings()["updateChannel"], "stable");
        } else {
            test::run(h.service.setUpdateChannel(UpdateChannel::beta));
            // After a failed check, the channel change stores no check time, so the failed check's
            // time was kept nowhere.
            EXPECT_EQ(h.storedSettings()["lastUpdateCheckAt"], nullptr);
        }
    }
}

TEST(DesktopUpdateService, MacOSStartUpSubscribesAndConfiguresTheUpdater) {
    const char *stored =
        R"({"updateChannel":"beta","lastUpdateCheckAt":"2026-03-01T08:00:00.000Z","deferredUpdateVersion":null})";
    // With the reply the updater's state is shown; without an updater only the message set
    // before configuring is left.
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "updater answers" : "no updater");
        Harness h("macos", kFeed, stored);
        if (answers) {
            // The reply spells the channel in uppercase and reports a check at 20:00Z.
            h.updater.replies["configure"] = Value::map({{"channel", "BETA"},
                                                         {"availableVersion", "2.0.0-beta.1"},
                                                         {"lastCheckAt", "2026-03-07T20:00:00Z"},
                                                         {"message", "Sparkle is ready."}});
        }
        test::run(h.service.bootstrap());
        EXPECT_TRUE(h.service.isBootstrapped());
        EXPECT_EQ(h.updater.methods(), (std::vector<std::string>{"configure"}));
        // configure receives the stored channel in lowercase, together with the feed URL.
        EXPECT_EQ(
            h.updater.calls[0].arguments,
            Value::map({{"channel", "beta"}, {"feedUrl", "https://updates.example/appcast.xml"}}));
        EXPECT_TRUE(h.updater.sink.has_value()) << "subscribed to the event stream";

        const auto &state = h.service.state();
        EXPECT_TRUE(state.supportsAutomaticChecks && state.supportsManualCheck &&
                    state.supportsInAppChannelSwitch);
        EXPECT_FALSE(state.supportsGuidedTrackSwitch);
        EXPECT_EQ(state.currentChannel, UpdateChannel::beta);
        if (answers) {
            EXPECT_EQ(state.availableVersion, "2.0.0-beta.1");
            EXPECT_EQ(state.message, "Sparkle is ready.");
            // 21:05 minus 20:00Z is 65 minutes before the clock's time.
            EXPECT_EQ(state.lastSuccessfulCheckAt, kNow - 65min);
            // The reported check time is stored with milliseconds, and the deferred version stays
            // null.
            EXPECT_EQ(
                h.storedSettings(),
                json::parse(
                    R"({"updateChannel":"beta","lastUpdateCheckAt":"2026-03-07T20:00:00.000Z",)"
                    R"("deferredUpdateVersion":null})"));
            // Only the newly available version is logged; configuring logs no check.
            EXPECT_EQ(
                h.loggedEvents(),
                (std::vector<std::string>{
                    R"(update_available {"channel":"beta","availableVersion":"2.0.0-beta.1"})"}));
        } else {
            // A "not implemented" reply still lets bootstrap succeed and leaves the message set
            // before configuring.
            EXPECT_EQ(state.message, "Using the beta update channel.");
            EXPECT_EQ(state.availableVersion, std::nullopt);
            // Without a reply the file is not rewritten and nothing is logged.
            EXPECT_EQ(test::readFile(h.dir.file(kSettingsFile)), QByteArray(stored));
            EXPECT_TRUE(h.loggedEvents().empty());
        }
    }

    Harness refused("macos", kFeed);
    refused.updater.errors["configure"] = "feed unreachable";
    // An error reply, unlike "not implemented", fails bootstrap with this exact text and leaves
    // the service not started.
    EXPECT_EQ(test::failureOf(refused.service.bootstrap()),
              "PlatformException(updater_error, feed unreachable, null, null)");
    EXPECT_FALSE(refused.service.isBootstrapped());
}

TEST(DesktopUpdateService, StatusMapsReplaceTheStateAndLogWhatChanged) {
    Harness h("macos", kFeed);
    test::run(h.service.bootstrap());
    // Drains the bootstrap's events so each step sees only its own.
    h.loggedEvents();
    const auto check = Value("2026-03-07T20:00:00Z");
    const struct {
        ValueMap map;
        std::vector<std::string> events;
        std::optional<std::string> available, deferred, message, error;
        UpdateChannel channel;
        // Each map replaces the state's version, message and error members; the channel persists
        // until a map carries a valid one.
        bool checkTimeStored;
    } steps[] = {
        {statusMap(
             {{"availableVersion", "2.0.0"}, {"lastCheckAt", check}, {"message", "Found 2.0.0."}}),
         {R"(update_available {"channel":"stable","availableVersion":"2.0.0"})"},
         "2.0.0",
         {},
         "Found 2.0.0.",
         {},
         UpdateChannel::stable,
         true},
        {statusMap({{"availableVersion", "2.0.0"},
                    {"downloadedVersion", "2.0.0"},
                    {"deferredUpdateVersion", "2.0.0"}}),
         {R"(update_downloaded {"channel":"stable","downloadedVersion":"2.0.0"})",
          R"(update_install_deferred {"channel":"stable","deferredVersion":"2.0.0"})"},
         "2.0.0",
         "2.0.0",
         {},
         {},
         UpdateChannel::stable,
         false},
        {statusMap({{"availableVersion", "2.0.0"},
                    {"downloadedVersion", "2.0.0"},
                    {"deferredUpdateVersion", "2.0.0"}}),
         {R"(update_downloaded {"channel":"stable","downloadedVersion":"2.0.0"})"},
         "2.0.0",
         "2.0.0",
         {},
         {},
         UpdateChannel::stable,
         false},
        // An error alone clears everything else; with a deferred version gone it is no install.
        {statusMap({{"error", "Signature check failed."}}),
         {R"(update_failed {"channel":"stable","error":"Signature check failed."})"},
         {},
         {},
         {},
         "Signature check failed.",
         UpdateChannel::stable,
         false},
        {statusMap({{"availableVersion", " 2.1.0 "}, {"channel", "Beta"}}),
         {R"(update_available {"channel":"beta","availableVersion":" 2.1.0 "})"},
         " 2.1.0 ",
         {},
         {},
         {},
         UpdateChannel::beta,
         false},
        // The offered version is gone and nothing was deferred: it was installed.
        {statusMap({{"lastCheckAt", check}}),
         {R"(update_installed {"channel":"beta"})"},
         {},
         {},
         {},
         {},
         UpdateChannel::beta,
         true},
        // Malformed members count as absent, one by one; white space is no version.
        {statusMap({{"availableVersion", " \t"},
                    {"deferredUpdateVersion", 2},
                    {"message", Value::list({"x"})},
                    {"error", ""},
                    {"channel", 1},
                    {"lastCheckAt", "yesterday"},
                    {7, "not a text key"}}),
         {},
         {},
         {},
         {},
         {},
         UpdateChannel::beta,
         false},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const auto &step = steps[i];
        h.seen.clear();
        // Applied synchronously; every step, even one with only malformed members, gives exactly
        // one notification.
        h.service.applyBridgeStatus(step.map);
        EXPECT_EQ(h.seen.size(), 1u);
        const auto &state = h.service.state();
        EXPECT_EQ(state.availableVersion, step.available);
        EXPECT_EQ(state.deferredUpdateVersion, step.deferred);
        EXPECT_EQ(state.message, step.message);
        EXPECT_EQ(state.errorMessage, step.error);
        EXPECT_EQ(state.currentChannel, step.channel);
        EXPECT_FALSE(state.checking);
        EXPECT_TRUE(state.supportsManualCheck);
        // Available and deferred versions are logged only when they change, so step 2 does not log
        // 2.0.0 again; a downloaded version is logged on every map that carries it.
        EXPECT_EQ(h.loggedEvents(), step.events);
        // Stored as the updater reported it, absent members as null.
        const json stored = h.storedSettings();
        EXPECT_EQ(stored["updateChannel"], updateChannelToWire(step.channel));
        EXPECT_EQ(stored["deferredUpdateVersion"], step.deferred ? json(*step.deferred) : json());
        // The file mirrors each map, so step 2 stores a null check time although step 1 stored
        // one.
        EXPECT_EQ(stored["lastUpdateCheckAt"],
                  step.checkTimeStored ? json("2026-03-07T20:00:00.000Z") : json())
            << stored.dump();
    }

    // An empty map changes nothing unless it carries the checking flag.
    h.seen.clear();
    const DesktopUpdateState before = h.service.state();
    // An empty map without the checking flag does not notify.
    h.service.applyBridgeStatus({});
    EXPECT_TRUE(h.seen.empty());
    h.service.applyBridgeStatus({}, true);
    ASSERT_EQ(h.seen.size(), 1u);
    // With the flag, only checking differs from before.
    EXPECT_EQ(h.service.state(), before.copyWith({.checking = true}));
}

TEST(DesktopUpdateService, TheEventStreamSkipsWhatIsNotAStatusMapAndEndsWithDispose) {
    Harness h("macos", kFeed);
    test::run(h.service.bootstrap());
    h.seen.clear();

    // A list, a bare string and an error event are all skipped; only the final map changes the
    // state.
    h.updater.sink->success(Value::list({Value::map({{"availableVersion", "9.9.9"}})}));
    h.updater.sink->success("2.0.0");
    h.updater.sink->error("sparkle", "appcast unreachable");
    h.updater.sink->success(Value::map({{"availableVersion", "2.0.0"}}));
    // Events arrive asynchronously, so the test waits for the change before checking for one
    // notification.
    test::run(nextChange(&h.service));
    ASSERT_EQ(h.seen.size(), 1u);
    EXPECT_EQ(h.service.state().availableVersion, "2.0.0");

    // dispose cancels the subscription; flushCalls lets the cancellation reach the fake.
    h.service.dispose();
    h.flushCalls();
    EXPECT_TRUE(h.updater.cancelled);
    EXPECT_FALSE(h.updater.sink->isActive());
    // After dispose, applying a status no longer notifies the released listener.
    h.service.applyBridgeStatus(statusMap({{"availableVersion", "2.1.0"}}));
    EXPECT_EQ(h.seen.size(), 1u) << "listeners are released";
}

TEST(DesktopUpdateService, MacOSCommandsGoToTheUpdaterAndItsAnswersAreApplied) {
    Harness h("macos", kFeed, R"({"updateChannel":"stable"})");
    test::run(h.service.bootstrap());
    // Old values that show which members the check clears and which it keeps.
    h.service.applyBridgeStatus(
        statusMap({{"error", "Old failure."}, {"message", "Old message."}}));
    h.loggedEvents();
    h.seen.clear();

    // The check shows `checking` until the updater answers; a reply without a check time takes
    // the time the check started.
    h.updater.replies["checkForUpdates"] = Value::map({{"availableVersion", "2.0.0"},
                                                       {"downloadedVersion", "2.0.0"},
                                                       {"deferredUpdateVersion", "2.0.0"}});
    test::run(h.service.checkForUpdates(false));
    // One notification when the check starts and one when the reply is applied.
    ASSERT_EQ(h.seen.size(), 2u);
    EXPECT_TRUE(h.seen[0].checking);
    // Starting a check clears the old error but keeps the old message.
    EXPECT_EQ(h.seen[0].errorMessage, std::nullopt);
    EXPECT_EQ(h.seen[0].message, "Old message.");
    EXPECT_FALSE(h.seen[1].checking);
    EXPECT_EQ(h.seen[1].availableVersion, "2.0.0");
    EXPECT_EQ(h.seen[1].deferredUpdateVersion, "2.0.0");
    // The reply has no lastCheckAt, so the clock's time at the start of the check is used.
    EXPECT_EQ(h.seen[1].lastSuccessfulCheckAt, kNow);
    EXPECT_EQ(h.updater.calls.back().arguments, Value::map({{"installAllowed", false}}));

    // A failed check request stops `checking` and reaches the caller.
    h.updater.errors["checkForUpdates"] = "offline";
    h.seen.clear();
    EXPECT_EQ(test::failureOf(h.service.checkForUpdates(true)),
              "PlatformException(updater_error, offline, null, null)");
    // The failed request still gives two notifications: checking on, then off.
    ASSERT_EQ(h.seen.size(), 2u);
    EXPECT_FALSE(h.service.state().checking);

    // A channel change reconfigures the updater.
    h.seen.clear();
    test::run(h.service.setUpdateChannel(UpdateChannel::beta));
    EXPECT_EQ(h.updater.calls.back().method, "configure");
    EXPECT_EQ(h.updater.calls.back().arguments.asMap().get("channel"), Value("beta"));
    // Reconfiguring sets this message even though the fake's configure reply has not been
    // scripted.
    EXPECT_EQ(h.service.state().message, "Using the beta update channel.");
    EXPECT_EQ(h.service.state().currentChannel, UpdateChannel::beta);

    h.updater.replies["installDeferredUpdate"] =
        Value::map({{"availableVersion", "2.0.0"},
                    {"deferredUpdateVersion", "2.0.0"},
                    {"message", "Installing 2.0.0 on quit."}});
    test::run(h.service.installDeferredUpdate());
    EXPECT_EQ(h.updater.calls.back().method, "installDeferredUpdate");
    EXPECT_EQ(h.service.state().message, "Installing 2.0.0 on quit.");

    // The failed check logs only its start, and the install request adds nothing to the list.
    EXPECT_EQ(h.loggedEvents(),
              (std::vector<std::string>{
                  R"(update_check_started {"channel":"stable","installAllowed":false})",
                  R"(update_available {"channel":"stable","availableVersion":"2.0.0"})",
                  R"(update_downloaded {"channel":"stable","downloadedVersion":"2.0.0"})",
                  R"(update_install_deferred {"channel":"stable","deferredVersion":"2.0.0"})",
                  R"(update_check_started {"channel":"stable","installAllowed":true})",
                  R"(update_channel_changed {"channel":"beta"})",
              }));
}

TEST(DesktopUpdateService, TheInstallGuardReachesTheMacOSUpdaterOnlyWhenItChanges) {
    Harness h("macos", kFeed);
    h.service.setInstallGuard(false); // before start-up: remembered, not sent
    test::run(h.service.bootstrap());
    // The value set before start-up is in force after bootstrap.
    EXPECT_FALSE(h.service.installAllowed());

    h.updater.errors["setInstallAllowed"] = "busy";
    // The guard is already false, but this is the first value since start-up to reach the updater,
    // so it is sent; the send fails.
    h.service.setInstallGuard(false);
    h.flushCalls();
    // The failed send leaves the updater's view unknown, so the same value goes out again.
    h.updater.errors.clear();
    // After the failed send, the first false is sent again, repeats are dropped, and only changes
    // go out after that.
    for (const bool allowed : {false, false, true, true, true, false})
        h.service.setInstallGuard(allowed);
    h.flushCalls();

    std::vector<Value> sent;
    // Collects the allowed argument of every send, including the failed one.
    for (const auto &call : h.updater.calls) {
        if (call.method == "setInstallAllowed")
            sent.push_back(call.arguments.asMap().get("allowed"));
    }
    EXPECT_EQ(sent, (std::vector<Value>{false, false, true, false}));
}

} // namespace
