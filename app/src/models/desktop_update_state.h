#pragma once

#include <optional>
#include <string>

#include "core/change.h"
#include "core/timestamp.h"
#include "models/update_channel.h"

namespace quillmark {

// Changes for DesktopUpdateState::copyWith, named so that call sites read as what they change:
//   state.copyWith({.checking = true, .errorMessage = std::nullopt})
// Unset members keep the old value; for the optional fields std::nullopt clears.
struct DesktopUpdateStateChange {
    std::optional<UpdateChannel> currentChannel{};
    std::optional<bool> supportsAutomaticChecks{};
    std::optional<bool> supportsManualCheck{};
    std::optional<bool> supportsInAppChannelSwitch{};
    std::optional<bool> supportsGuidedTrackSwitch{};
    std::optional<bool> checking{};
    Change<std::string> availableVersion{};
    Change<std::string> deferredUpdateVersion{};
    Change<Timestamp> lastSuccessfulCheckAt{};
    Change<std::string> message{};
    Change<std::string> errorMessage{};
};

// What the application knows about desktop updates, as the updates dialog shows it.
struct DesktopUpdateState {
    std::string currentVersion;
    UpdateChannel currentChannel = UpdateChannel::stable;
    bool supportsAutomaticChecks = false;
    bool supportsManualCheck = false;
    bool supportsInAppChannelSwitch = false;
    bool supportsGuidedTrackSwitch = false;
    bool checking = false;
    std::optional<std::string> availableVersion;
    std::optional<std::string> deferredUpdateVersion;
    std::optional<Timestamp> lastSuccessfulCheckAt;
    std::optional<std::string> message;
    std::optional<std::string> errorMessage;

    // Nothing supported, not checking, nothing known yet.
    static DesktopUpdateState initial(UpdateChannel channel, std::string currentVersion);

    DesktopUpdateState copyWith(const DesktopUpdateStateChange &change) const;

    // An offered version that is more than white space.
    bool updateAvailable() const;
    // A deferred version that is more than white space.
    bool hasDeferredInstall() const;

    bool operator==(const DesktopUpdateState &) const = default;
};

// True when `text` is absent or holds only white space.
bool isBlank(const std::optional<std::string> &text);

} // namespace quillmark
