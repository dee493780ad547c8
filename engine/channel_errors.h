#pragma once

// The failures a channel call can end with, as the calling side sees them.

#include <optional>
#include <string>

#include "engine/errors.h"
#include "engine/value.h"

namespace quillmark {

// The other side answered with an error: "PlatformException(code, message, details, null)".
class QUILLMARK_ENGINE_EXPORT PlatformException : public Error {
public:
    explicit PlatformException(std::string code, std::optional<std::string> message = std::nullopt,
                               Value details = {});
    ~PlatformException() override;

    const std::string &code() const noexcept { return code_; }
    const std::optional<std::string> &message() const noexcept { return message_; }
    const Value &details() const noexcept { return details_; }

private:
    std::string code_;
    std::optional<std::string> message_;
    Value details_;
};

// Nobody handles the method on the other side:
// "MissingPluginException(No implementation found for method M on channel C)".
class QUILLMARK_ENGINE_EXPORT MissingPluginException : public Error {
public:
    explicit MissingPluginException(std::optional<std::string> message = std::nullopt);
    ~MissingPluginException() override;

    static MissingPluginException noImplementation(const std::string &method, const std::string &channel);

    const std::optional<std::string> &message() const noexcept { return message_; }

private:
    std::optional<std::string> message_;
};

} // namespace quillmark
