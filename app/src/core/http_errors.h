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

// A failed request to a presigned storage URL. Its 401 or 403 says the URL was refused (expired,
// or signed for something else), never that the user's session is over.
class StorageRequestError : public HttpRequestError {
public:
    explicit StorageRequestError(const HttpRequestError &failure) : HttpRequestError(failure) {}
    ~StorageRequestError() override;
};

// What the readers of the service's replies throw for a reply they cannot use, so that the user
// is told the answer was unreadable (the text forms stay those of FormatError and TypeError).
class ReplyFormatError : public FormatError {
public:
    using FormatError::FormatError;
};
class ReplyTypeError : public TypeError {
public:
    using TypeError::TypeError;
};

} // namespace quillmark
