/*
 * Converts the update channel to and from its text form. Reading folds case through QString, so
 * "BETA" or "Beta" also select beta.
 */
#include "models/update_channel.h"

#include <QString>

namespace quillmark {

std::string updateChannelToWire(UpdateChannel channel) {
    return channel == UpdateChannel::beta ? "beta" : "stable";
}

UpdateChannel updateChannelFromWire(std::optional<std::string_view> text) {
    if (!text) return UpdateChannel::stable;
    const QString lower = QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())).toLower();
    return lower == QLatin1String("beta") ? UpdateChannel::beta : UpdateChannel::stable;
}

} // namespace quillmark
