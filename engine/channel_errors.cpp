/*
 * Defines the two failures a channel call can end with. Each builds its what() text once in the
 * Error base and keeps the raw code, message and details so a handler can pass them on unchanged.
 */
#include "engine/channel_errors.h"

#include <utility>

namespace quillmark {

static std::string platformText(const std::string &code, const std::optional<std::string> &message,
                                const Value &details) {
    // An absent message prints as null, so code "busy" with no message gives
    // "PlatformException(busy, null, " followed by the details text and ", null)".
    return "PlatformException(" + code + ", " + message.value_or("null") + ", " + details.toString() + ", null)";
}

PlatformException::PlatformException(std::string code, std::optional<std::string> message, Value details)
    : Error(platformText(code, message, details)), code_(std::move(code)), message_(std::move(message)),
      details_(std::move(details)) {}
PlatformException::~PlatformException() = default;

MissingPluginException::MissingPluginException(std::optional<std::string> message)
    : Error("MissingPluginException(" + message.value_or("null") + ")"), message_(std::move(message)) {}
MissingPluginException::~MissingPluginException() = default;

MissingPluginException MissingPluginException::noImplementation(const std::string &method, const std::string &channel) {
    // Method "save" on channel "files" gives "No implementation found for method save on channel
    // files".
    return MissingPluginException("No implementation found for method " + method + " on channel " + channel);
}

} // namespace quillmark
