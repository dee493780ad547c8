#pragma once

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "models/desktop_update_state.h"
#include "models/recorder_settings.h"
#include "services/desktop_update_bridge.h"
#include "services/recorder_settings_store.h"
#include "services/telemetry_service.h"

namespace quillmark {

// Where this build gets its updates from. Every address empty (the default) leaves updates
// unconfigured on every platform.
struct DesktopUpdateConfig {
    // The macOS updater's feed; it has to be set for the updater to be driven at all.
    std::string macOSFeedUrl;
    // The Windows App Installer files of the two tracks; both have to be set for the
    // application to manage tracks, since switching means installing the other one.
    std::string windowsStableInstallerUrl;
    std::string windowsBetaInstallerUrl;

    // The installer of `channel`'s track, or nullopt when the build has none.
    std::optional<std::string> windowsInstallerUrl(UpdateChannel channel) const;
};

enum class DesktopUpdateMode {
    // No updater: the state only shows what is stored and says so.
    unconfigured,
    // Platform "macos" with a feed: the native updater is driven over the updater channel.
    macOSUpdater,
    // Platform "windows" with both track installers: App Installer updates each track by itself.
    windowsTracks,
};

DesktopUpdateMode desktopUpdateModeFor(const std::string &platform,
                                       const DesktopUpdateConfig &config);

// "Using the stable update channel." and the other texts the service shows.
namespace update_text {
inline constexpr const char *kWindowsTracks =
    "Windows updates are managed by App Installer for the current track.";
inline constexpr const char *kMacOSUnconfigured =
    "Desktop updates are disabled until Sparkle feed URLs are configured.";
inline constexpr const char *kUnconfigured =
    "Desktop updates are not configured for this platform yet.";
std::string usingChannel(UpdateChannel channel);
} // namespace update_text

// What the application knows about desktop updates, and the commands behind the updates dialog.
// Lives on the UI thread; every change of `state()` ends with `changed()`.
class DesktopUpdateService : public QObject {
    Q_OBJECT
public:
    // `initialChannel` is the build's channel; on Windows it wins over a stored one.
    DesktopUpdateService(DesktopUpdateBridge &bridge, std::string currentVersion,
                         UpdateChannel initialChannel, std::string platform,
                         RecorderSettingsStore &settingsStore, TelemetryService &telemetry,
                         DesktopUpdateConfig config = {}, const Clock &clock = Clock::system(),
                         QObject *parent = nullptr);
    ~DesktopUpdateService() override;

    const DesktopUpdateState &state() const { return state_; }
    const RecorderSettings &settings() const { return settings_; }
    const std::string &platform() const { return platform_; }
    const DesktopUpdateConfig &config() const { return config_; }
    // Fixed at construction, in force once bootstrapped.
    DesktopUpdateMode mode() const { return mode_; }
    bool isBootstrapped() const { return bootstrapped_; }
    // The last value given to setInstallGuard (true until the first).
    bool installAllowed() const { return installAllowed_; }

    // Reads the stored settings, settles the channel in force and enters the mode. Once only;
    // a second call after success throws StateError. Fails when the settings folder cannot be
    // located or, with the macOS updater, when configuring it fails (bootstrapping can then be
    // tried again).
    QCoro::Task<> bootstrap();

    // Stores the check time, logs the check and shows it; with the macOS updater also asks it
    // to check, showing `checking` until it answers. Fails, changing nothing it has not stored,
    // when the settings cannot be written.
    QCoro::Task<> checkForUpdates(bool installAllowed);

    // Asks the macOS updater to install the deferred update. Without a native updater nothing
    // could be installed, so this fails with UnsupportedError instead of seeming to succeed.
    QCoro::Task<> installDeferredUpdate();

    // Stores and logs the channel (also when it is already in force), shows it, and with the
    // macOS updater reconfigures it. Fails without changing the state when the settings cannot
    // be written.
    QCoro::Task<> setUpdateChannel(UpdateChannel channel);

    // Whether installing now would interrupt nothing. Called on every change of the controller;
    // only the macOS updater hears of it, and only when the value changes. Never waits.
    void setInstallGuard(bool allowed);

    // Shows the macOS updater mode for `channel` and configures the updater.
    QCoro::Task<> applyMacOSConfiguration(UpdateChannel channel);

    // Takes one status map from the updater into the settings (written without waiting) and the
    // state, and logs what changed. An empty map changes nothing but `checking`, when given.
    void applyBridgeStatus(const ValueMap &map, std::optional<bool> checking = std::nullopt,
                           std::optional<Timestamp> fallbackLastCheckAt = std::nullopt);

    // Writes the settings as held now.
    QCoro::Task<> persistSettings();

    // Listeners are called synchronously after every state change until removed or disposed.
    QMetaObject::Connection addListener(std::function<void()> listener);
    void removeListener(const QMetaObject::Connection &connection);

    // Ends the event subscription and releases every listener. The service stays usable but
    // silent; the updater's events no longer arrive.
    void dispose();

Q_SIGNALS:
    void changed();

private:
    void setState(DesktopUpdateState next);
    void setSettings(RecorderSettings next);
    void requireBootstrapped(const char *what) const;
    QCoro::Task<> writeSettingsOrRestore(RecorderSettings before);
    void track(TelemetryEvent event, nlohmann::ordered_json payload);

    DesktopUpdateBridge &bridge_;
    RecorderSettingsStore &settingsStore_;
    TelemetryService &telemetry_;
    const std::string platform_;
    const DesktopUpdateConfig config_;
    const Clock &clock_;
    const DesktopUpdateMode mode_;

    std::unique_ptr<UpdaterStatusSubscription> eventSubscription_;
    RecorderSettings settings_;
    // Counts changes of settings_, so that a failed write can tell whether it may restore.
    std::uint64_t settingsGeneration_ = 0;
    DesktopUpdateState state_;
    bool bootstrapped_ = false;
    bool disposed_ = false;
    bool installAllowed_ = true;
    // The permission the updater was last told, so repeated equal values are not resent.
    std::optional<bool> installAllowedSent_;
};

} // namespace quillmark
