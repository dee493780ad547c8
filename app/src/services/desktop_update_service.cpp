/*
 * Keeps the application's view of desktop updates: the mode is fixed from platform and config at
 * construction, bootstrap reads the stored settings and enters that mode, and each command then
 * stores settings, logs telemetry, updates state_ and emits changed. In the macOS updater mode
 * every bridge reply and event passes through applyBridgeStatus, which rebuilds settings and state
 * from the updater's whole status and logs transitions. Writes that a command waits on go through
 * writeSettingsOrRestore, which rolls memory back on failure unless settingsGeneration_ shows a
 * newer change; writes from updater status are started without waiting.
 */
#include "services/desktop_update_service.h"

#include <QPointer>

#include "core/detached.h"
#include "core/logging.h"
#include "engine/errors.h"

namespace quillmark {

namespace {

// Wraps the text so isBlank can judge it; blank text gives nullopt, anything else comes back
// unchanged.
std::optional<std::string> nonBlank(const std::string &text) {
    std::optional<std::string> value = text;
    if (isBlank(value)) return std::nullopt;
    return value;
}

} // namespace

// Any channel other than beta picks the stable address.
std::optional<std::string> DesktopUpdateConfig::windowsInstallerUrl(UpdateChannel channel) const {
    return nonBlank(channel == UpdateChannel::beta ? windowsBetaInstallerUrl
                                                   : windowsStableInstallerUrl);
}

DesktopUpdateMode desktopUpdateModeFor(const std::string &platform,
                                       const DesktopUpdateConfig &config) {
    // Platform names are compared exactly. Example: "windows" with only the stable installer set,
    // or "macos" with a blank feed, both give unconfigured.
    if (platform == "macos" && nonBlank(config.macOSFeedUrl))
        return DesktopUpdateMode::macOSUpdater;
    if (platform == "windows" && config.windowsInstallerUrl(UpdateChannel::stable) &&
        config.windowsInstallerUrl(UpdateChannel::beta)) {
        return DesktopUpdateMode::windowsTracks;
    }
    return DesktopUpdateMode::unconfigured;
}

std::string update_text::usingChannel(UpdateChannel channel) {
    return "Using the " + updateChannelToWire(channel) + " update channel.";
}

DesktopUpdateService::DesktopUpdateService(DesktopUpdateBridge &bridge, std::string currentVersion,
                                           UpdateChannel initialChannel, std::string platform,
                                           RecorderSettingsStore &settingsStore,
                                           TelemetryService &telemetry, DesktopUpdateConfig config,
                                           const Clock &clock, QObject *parent)
    : QObject(parent), bridge_(bridge), settingsStore_(settingsStore), telemetry_(telemetry),
      platform_(std::move(platform)), config_(std::move(config)), clock_(clock),
      mode_(desktopUpdateModeFor(platform_, config_)),
      settings_(RecorderSettings::defaults(initialChannel)),
      state_(DesktopUpdateState::initial(initialChannel, std::move(currentVersion))) {}

DesktopUpdateService::~DesktopUpdateService() = default;

QCoro::Task<> DesktopUpdateService::bootstrap() {
    if (bootstrapped_) throw StateError("The update service has already started");
    // If reading throws, nothing has changed yet and bootstrap can be tried again.
    auto read = settingsStore_.read();
    const RecorderSettings stored = co_await std::move(read);
    // Each Windows track is its own installation, so the build decides the channel there.
    const UpdateChannel channel =
        platform_ == "windows" ? state_.currentChannel : stored.updateChannel;
    setSettings(stored.copyWith(channel));
    setState(state_.copyWith({.currentChannel = channel}));

    switch (mode_) {
    case DesktopUpdateMode::macOSUpdater: {
        // Keeps a subscription made by an earlier attempt whose configure step failed, and makes
        // none once disposed.
        if (!eventSubscription_ && !disposed_) {
            eventSubscription_ = bridge_.events();
            connect(eventSubscription_.get(), &UpdaterStatusSubscription::status, this,
                    [this](const ValueMap &map) { applyBridgeStatus(map); });
        }
        auto configure = applyMacOSConfiguration(channel);
        co_await std::move(configure);
        // Set only after configuring succeeds, so a failed configure leaves the service
        // unbootstrapped and retryable.
        bootstrapped_ = true;
        break;
    }
    case DesktopUpdateMode::windowsTracks:
        bootstrapped_ = true;
        // Windows shows the stored deferred version and check time, with no manual check and a
        // guided track switch instead of an in-app one.
        setState(state_.copyWith({.supportsAutomaticChecks = true,
                                  .supportsManualCheck = false,
                                  .supportsGuidedTrackSwitch = true,
                                  .deferredUpdateVersion = settings_.deferredUpdateVersion,
                                  .lastSuccessfulCheckAt = settings_.lastUpdateCheckAt,
                                  .message = update_text::kWindowsTracks}));
        Q_EMIT changed();
        break;
    case DesktopUpdateMode::unconfigured:
        bootstrapped_ = true;
        setState(state_.copyWith({.deferredUpdateVersion = settings_.deferredUpdateVersion,
                                  .lastSuccessfulCheckAt = settings_.lastUpdateCheckAt,
                                  .message = platform_ == "macos" ? update_text::kMacOSUnconfigured
                                                                  : update_text::kUnconfigured}));
        Q_EMIT changed();
        break;
    }
}

QCoro::Task<> DesktopUpdateService::checkForUpdates(bool installAllowed) {
    requireBootstrapped("check for updates");
    const Timestamp now = clock_.now();
    const RecorderSettings before = settings_;
    // Records `now` as the last check time before anything else; if the write fails, memory is
    // restored and the exception propagates before any telemetry or state change.
    setSettings(settings_.copyWith({}, now));
    auto write = writeSettingsOrRestore(before);
    co_await std::move(write);

    auto log = telemetry_.track(
        TelemetryEvent::updateCheckStarted,
        nlohmann::ordered_json{{"channel", updateChannelToWire(state_.currentChannel)},
                               {"installAllowed", installAllowed}});
    co_await std::move(log);

    const bool asksUpdater = mode_ == DesktopUpdateMode::macOSUpdater;
    // Only the macOS updater sets `checking`; the check time is shown as the last successful one
    // before the updater has answered.
    setState(state_.copyWith({.checking = asksUpdater ? std::optional<bool>(true) : std::nullopt,
                              .lastSuccessfulCheckAt = now,
                              .errorMessage = std::nullopt}));
    Q_EMIT changed();
    if (!asksUpdater) co_return;

    auto ask = bridge_.checkForUpdates(installAllowed);
    ValueMap reply;
    std::exception_ptr failure;
    try {
        reply = co_await std::move(ask);
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is kept outside the handler so `checking` can be cleared and changed() emitted
    // before it is rethrown.
    if (failure) {
        // The caller reports the failure; the spinner must not stay.
        setState(state_.copyWith({.checking = false}));
        Q_EMIT changed();
        std::rethrow_exception(failure);
    }
    // Passing false ends `checking` even for an empty reply, and `now` stands in when the reply
    // has no check time.
    applyBridgeStatus(reply, false, now);
}

QCoro::Task<> DesktopUpdateService::installDeferredUpdate() {
    requireBootstrapped("install the deferred update");
    switch (mode_) {
    case DesktopUpdateMode::macOSUpdater: {
        auto install = bridge_.installDeferredUpdate();
        const ValueMap reply = co_await std::move(install);
        // An empty reply changes nothing here, since no `checking` value is given.
        applyBridgeStatus(reply);
        co_return;
    }
    // Nothing here could install it; saying so beats reporting an install that never happens.
    case DesktopUpdateMode::windowsTracks:
        // Thrown inside the coroutine, so the error reaches whoever awaits the task.
        throw UnsupportedError(update_text::kWindowsTracks);
    case DesktopUpdateMode::unconfigured:
        throw UnsupportedError(platform_ == "macos" ? update_text::kMacOSUnconfigured
                                                    : update_text::kUnconfigured);
    }
}

QCoro::Task<> DesktopUpdateService::setUpdateChannel(UpdateChannel channel) {
    requireBootstrapped("change the update channel");
    const RecorderSettings before = settings_;
    // Order matters: a failed write leaves state and telemetry untouched; a failure while
    // reconfiguring comes after the channel is already stored and shown.
    setSettings(settings_.copyWith(channel));
    auto write = writeSettingsOrRestore(before);
    co_await std::move(write);

    auto log = telemetry_.track(TelemetryEvent::updateChannelChanged,
                                nlohmann::ordered_json{{"channel", updateChannelToWire(channel)}});
    co_await std::move(log);

    setState(state_.copyWith({.currentChannel = channel}));
    Q_EMIT changed();
    if (mode_ == DesktopUpdateMode::macOSUpdater) {
        auto configure = applyMacOSConfiguration(channel);
        co_await std::move(configure);
    }
}

void DesktopUpdateService::setInstallGuard(bool allowed) {
    // Recorded even before bootstrap, while installAllowedSent_ stays empty, so the first call
    // after bootstrap is always sent.
    installAllowed_ = allowed;
    if (!bootstrapped_ || disposed_ || mode_ != DesktopUpdateMode::macOSUpdater) return;
    // The controller reports on every tick; the updater only needs to hear about changes.
    if (installAllowedSent_ == allowed) return;
    installAllowedSent_ = allowed;
    // The error callback may run after the service is gone; the QPointer makes it skip the reset
    // then.
    const QPointer<DesktopUpdateService> self(this);
    startDetached(bridge_.setInstallAllowed(allowed), "telling the updater whether it may install",
                  [self, allowed](const std::exception_ptr &error) {
                      qCWarning(lcUpdate).noquote()
                          << "the updater was not told whether it may install:"
                          << QString::fromStdString(describeException(error));
                      // Unknown what the updater holds now: tell it again next time.
                      if (self && self->installAllowedSent_ == allowed)
                          self->installAllowedSent_.reset();
                  });
}

QCoro::Task<> DesktopUpdateService::applyMacOSConfiguration(UpdateChannel channel) {
    // The mode is shown before the updater answers, so the dialog reflects the chosen channel
    // while configure is pending; a failed configure propagates after this state change.
    setState(state_.copyWith({.currentChannel = channel,
                              .supportsAutomaticChecks = true,
                              .supportsManualCheck = true,
                              .supportsInAppChannelSwitch = true,
                              .supportsGuidedTrackSwitch = false,
                              .message = update_text::usingChannel(channel),
                              .errorMessage = std::nullopt}));
    Q_EMIT changed();
    auto configure = bridge_.configure(updateChannelToWire(channel), config_.macOSFeedUrl);
    const ValueMap reply = co_await std::move(configure);
    applyBridgeStatus(reply);
}

void DesktopUpdateService::applyBridgeStatus(const ValueMap &map, std::optional<bool> checking,
                                             std::optional<Timestamp> fallbackLastCheckAt) {
    // Example: an empty map with checking = false only clears the spinner; with no `checking`
    // given it does nothing at all.
    if (map.empty()) {
        if (!checking) return;
        setState(state_.copyWith({.checking = *checking}));
        Q_EMIT changed();
        return;
    }

    const DesktopUpdateState previous = state_;
    const UpdaterStatus status = UpdaterStatus::read(map);
    // The updater's own check time wins; the fallback is used only when it is absent or does not
    // parse.
    const std::optional<Timestamp> checkAt =
        status.lastCheckAt ? status.lastCheckAt : fallbackLastCheckAt;
    const UpdateChannel channel =
        status.channel ? updateChannelFromWire(*status.channel) : previous.currentChannel;

    // Each map is the updater's whole state, so absent members clear what is stored.
    setSettings(settings_.copyWith(channel, checkAt, status.deferredUpdateVersion));
    // Not awaited: a failure of this write is not rolled back in memory.
    startDetached(persistSettings(), "storing the updater's status");

    setState(previous.copyWith({.currentChannel = channel,
                                .supportsAutomaticChecks = true,
                                .supportsManualCheck = true,
                                .supportsInAppChannelSwitch = true,
                                .supportsGuidedTrackSwitch = false,
                                .checking = checking.value_or(false),
                                .availableVersion = status.availableVersion,
                                .deferredUpdateVersion = status.deferredUpdateVersion,
                                .lastSuccessfulCheckAt = checkAt,
                                .message = status.message,
                                .errorMessage = status.error}));

    const std::string wire = updateChannelToWire(state_.currentChannel);
    // Logged only on the transition to available, so repeated maps with the same version do not
    // log it again.
    if (!previous.updateAvailable() && state_.updateAvailable()) {
        track(TelemetryEvent::updateAvailable,
              {{"channel", wire}, {"availableVersion", *state_.availableVersion}});
    }
    if (status.downloadedVersion) {
        track(TelemetryEvent::updateDownloaded,
              {{"channel", wire}, {"downloadedVersion", *status.downloadedVersion}});
    }
    // Logged when a deferred version appears or changes, not while it stays the same.
    if (state_.deferredUpdateVersion &&
        state_.deferredUpdateVersion != previous.deferredUpdateVersion) {
        track(TelemetryEvent::updateInstallDeferred,
              {{"channel", wire}, {"deferredVersion", *state_.deferredUpdateVersion}});
    }
    // An install is inferred when an available update disappears with no deferred install before
    // or after.
    if (!previous.hasDeferredInstall() && !state_.hasDeferredInstall() &&
        previous.updateAvailable() && !state_.updateAvailable()) {
        track(TelemetryEvent::updateInstalled, {{"channel", wire}});
    }
    // Unlike availability, an error is logged for every map that carries one.
    if (status.error)
        track(TelemetryEvent::updateFailed, {{"channel", wire}, {"error", *status.error}});
    Q_EMIT changed();
}

QCoro::Task<> DesktopUpdateService::persistSettings() {
    auto write = settingsStore_.write(settings_);
    co_await std::move(write);
}

QMetaObject::Connection DesktopUpdateService::addListener(std::function<void()> listener) {
    // The service is the connection's context, so the disconnect in dispose removes these
    // listeners too.
    return connect(this, &DesktopUpdateService::changed, this, std::move(listener));
}

void DesktopUpdateService::removeListener(const QMetaObject::Connection &connection) {
    disconnect(connection);
}

void DesktopUpdateService::dispose() {
    disposed_ = true;
    // Cancelled, not destroyed: dispose may run inside one of its own events.
    if (eventSubscription_) eventSubscription_->cancel();
    // Drops every receiver of changed, listeners included, while commands keep working.
    disconnect(this, &DesktopUpdateService::changed, nullptr, nullptr);
}

void DesktopUpdateService::setState(DesktopUpdateState next) {
    state_ = std::move(next);
}

void DesktopUpdateService::setSettings(RecorderSettings next) {
    settings_ = std::move(next);
    // Every change through here counts; the restore in writeSettingsOrRestore assigns directly and
    // does not.
    ++settingsGeneration_;
}

void DesktopUpdateService::requireBootstrapped(const char *what) const {
    // Before the stored settings are read, a write would replace them with the defaults.
    if (!bootstrapped_)
        throw StateError(std::string("Cannot ") + what + " before the update service has started");
}

QCoro::Task<> DesktopUpdateService::writeSettingsOrRestore(RecorderSettings before) {
    // Taken before the write suspends: a setSettings call during the write moves the counter, and
    // the restore is then skipped.
    const std::uint64_t generation = settingsGeneration_;
    auto write = settingsStore_.write(settings_);
    std::exception_ptr failure;
    try {
        co_await std::move(write);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // The file still holds `before`; so must memory, or a later write would store a change the
    // caller was told had failed. A newer change wrote everything itself and stays.
    if (settingsGeneration_ == generation) settings_ = std::move(before);
    std::rethrow_exception(failure);
}

void DesktopUpdateService::track(TelemetryEvent event, nlohmann::ordered_json payload) {
    // Not awaited, so logging never delays the state change or changed().
    startDetached(telemetry_.track(event, std::move(payload)),
                  "logging " + std::string(wireName(event)));
}

} // namespace quillmark
