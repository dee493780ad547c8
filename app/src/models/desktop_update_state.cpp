/*
 * Builds and updates the DesktopUpdateState value. initial sets the version and channel and leaves
 * every other member at its default. copyWith returns a changed copy, and the two predicates treat
 * white-space-only versions as absent.
 */
#include "models/desktop_update_state.h"

#include <QString>

namespace quillmark {

DesktopUpdateState DesktopUpdateState::initial(UpdateChannel channel, std::string currentVersion) {
    DesktopUpdateState state;
    state.currentVersion = std::move(currentVersion);
    state.currentChannel = channel;
    return state;
}

DesktopUpdateState DesktopUpdateState::copyWith(const DesktopUpdateStateChange &change) const {
    DesktopUpdateState next = *this;
    // Plain optional members use value_or, so an unset change keeps the old value. Change members
    // use applyTo, which also lets a change clear an optional back to none.
    next.currentChannel = change.currentChannel.value_or(currentChannel);
    next.supportsAutomaticChecks = change.supportsAutomaticChecks.value_or(supportsAutomaticChecks);
    next.supportsManualCheck = change.supportsManualCheck.value_or(supportsManualCheck);
    next.supportsInAppChannelSwitch =
        change.supportsInAppChannelSwitch.value_or(supportsInAppChannelSwitch);
    next.supportsGuidedTrackSwitch =
        change.supportsGuidedTrackSwitch.value_or(supportsGuidedTrackSwitch);
    next.checking = change.checking.value_or(checking);
    next.availableVersion = change.availableVersion.applyTo(availableVersion);
    next.deferredUpdateVersion = change.deferredUpdateVersion.applyTo(deferredUpdateVersion);
    next.lastSuccessfulCheckAt = change.lastSuccessfulCheckAt.applyTo(lastSuccessfulCheckAt);
    next.message = change.message.applyTo(message);
    next.errorMessage = change.errorMessage.applyTo(errorMessage);
    return next;
}

bool DesktopUpdateState::updateAvailable() const {
    return !isBlank(availableVersion);
}

bool DesktopUpdateState::hasDeferredInstall() const {
    return !isBlank(deferredUpdateVersion);
}

// A version of "  " counts as blank, so updateAvailable is false for it.
bool isBlank(const std::optional<std::string> &text) {
    // QString's notion of white space covers the Unicode spaces too, not only ASCII.
    return !text || QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size()))
                        .trimmed()
                        .isEmpty();
}

} // namespace quillmark
