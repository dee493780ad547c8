/*
 * Reads and writes the update preferences as JSON. toJson writes all three members and writes null
 * for absent values. fromJson treats absent and null members alike and converts the channel
 * through updateChannelFromWire. It parses the check time with parseIso8601, so a malformed time
 * throws FormatError.
 */
#include "models/recorder_settings.h"

#include "engine/errors.h"

namespace quillmark {

RecorderSettings RecorderSettings::defaults(UpdateChannel channel) { return RecorderSettings{channel, {}, {}}; }

RecorderSettings RecorderSettings::copyWith(std::optional<UpdateChannel> channel, Change<Timestamp> lastCheck,
                                            Change<std::string> deferredVersion) const {
    // Every member is rebuilt here rather than copied from *this first, so a member added to the
    // struct must be added here too.
    return RecorderSettings{channel.value_or(updateChannel), lastCheck.applyTo(lastUpdateCheckAt),
                            deferredVersion.applyTo(deferredUpdateVersion)};
}

nlohmann::ordered_json RecorderSettings::toJson() const {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["updateChannel"] = updateChannelToWire(updateChannel);
    object["lastUpdateCheckAt"] =
        lastUpdateCheckAt ? nlohmann::ordered_json(formatIso8601(*lastUpdateCheckAt)) : nlohmann::ordered_json();
    object["deferredUpdateVersion"] =
        deferredUpdateVersion ? nlohmann::ordered_json(*deferredUpdateVersion) : nlohmann::ordered_json();
    return object;
}

namespace {
// A member that must be text or null; absent and null both give none.
std::optional<std::string> optionalText(const nlohmann::ordered_json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        // A member of the wrong type, e.g. a number for "updateChannel", throws TypeError naming
        // the JSON type and the key.
        throw TypeError(std::string("type '") + it->type_name() + "' is not a subtype of type 'String?' (" + key + ")");
    }
    return it->get<std::string>();
}
} // namespace

RecorderSettings RecorderSettings::fromJson(const nlohmann::ordered_json &object) {
    if (!object.is_object()) throw TypeError("settings are not a JSON object");
    RecorderSettings settings;
    const auto channel = optionalText(object, "updateChannel");
    // An absent or null channel reads as stable.
    settings.updateChannel = channel ? updateChannelFromWire(*channel) : UpdateChannel::stable;
    if (const auto check = optionalText(object, "lastUpdateCheckAt")) settings.lastUpdateCheckAt = parseIso8601(*check);
    settings.deferredUpdateVersion = optionalText(object, "deferredUpdateVersion");
    return settings;
}

} // namespace quillmark
