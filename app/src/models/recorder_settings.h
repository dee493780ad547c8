#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "core/change.h"
#include "core/timestamp.h"
#include "models/update_channel.h"

namespace quillmark {

// The user's desktop-update preferences, as kept in "recorder_settings.json".
struct RecorderSettings {
    UpdateChannel updateChannel = UpdateChannel::stable;
    std::optional<Timestamp> lastUpdateCheckAt;
    std::optional<std::string> deferredUpdateVersion;

    static RecorderSettings defaults(UpdateChannel channel);

    RecorderSettings copyWith(std::optional<UpdateChannel> channel = std::nullopt,
                              Change<Timestamp> lastCheck = {},
                              Change<std::string> deferredVersion = {}) const;

    // The file's object: "updateChannel", "lastUpdateCheckAt", "deferredUpdateVersion", in
    // this order, absent values as null.
    nlohmann::ordered_json toJson() const;
    // Throws on a member of the wrong type or a time that does not parse.
    static RecorderSettings fromJson(const nlohmann::ordered_json &object);

    bool operator==(const RecorderSettings &) const = default;
};

} // namespace quillmark
