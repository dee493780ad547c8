#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/errors.h"

namespace quillmark {

// How an HTTP request failed. The names are sent to the backend with upload telemetry.
enum class HttpErrorKind {
    connectionTimeout,
    sendTimeout,
    receiveTimeout,
    badCertificate,
    badResponse,
    cancel,
    connectionError,
    unknown,
};

std::string_view httpErrorKindName(HttpErrorKind kind);

// A request the HTTP client could not complete, or a reply outside 200..299 (`badResponse`
// with its status code).
class HttpRequestError : public Error {
public:
    HttpRequestError(HttpErrorKind kind, std::optional<int> statusCode, std::optional<std::string> message,
                     std::string body = {});
    ~HttpRequestError() override;

    HttpErrorKind kind() const { return kind_; }
    const std::optional<int> &statusCode() const { return statusCode_; }
    const std::optional<std::string> &message() const { return message_; }
    // The body of a refused request's answer (empty when there was none).
    const std::string &body() const { return body_; }

private:
    HttpErrorKind kind_;
    std::optional<int> statusCode_;
    std::optional<std::string> message_;
    std::string body_;
};

} // namespace quillmark
