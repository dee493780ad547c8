/*
 * Gives each HttpErrorKind the name that telemetry sends, and builds the text of an
 * HttpRequestError from its kind, status and message. Parts that are absent are left out of that
 * text.
 */
#include "core/http_errors.h"

namespace quillmark {

std::string_view httpErrorKindName(HttpErrorKind kind) {
    switch (kind) {
    case HttpErrorKind::connectionTimeout: return "connectionTimeout";
    case HttpErrorKind::sendTimeout: return "sendTimeout";
    case HttpErrorKind::receiveTimeout: return "receiveTimeout";
    case HttpErrorKind::badCertificate: return "badCertificate";
    case HttpErrorKind::badResponse: return "badResponse";
    case HttpErrorKind::cancel: return "cancel";
    case HttpErrorKind::connectionError: return "connectionError";
    case HttpErrorKind::unknown: return "unknown";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "unknown";
}

namespace {
// Example: badResponse, 404 and "Not Found" give "HttpRequestError [badResponse] status 404: Not
// Found". A message that is missing or empty adds nothing after the status.
std::string textOf(HttpErrorKind kind, const std::optional<int> &status, const std::optional<std::string> &message) {
    std::string text = "HttpRequestError [" + std::string(httpErrorKindName(kind)) + "]";
    if (status) text += " status " + std::to_string(*status);
    if (message && !message->empty()) text += ": " + *message;
    return text;
}
} // namespace

HttpRequestError::HttpRequestError(HttpErrorKind kind, std::optional<int> statusCode, std::optional<std::string> message,
                                   std::string body)
    : Error(textOf(kind, statusCode, message)), kind_(kind), statusCode_(statusCode), message_(std::move(message)),
      body_(std::move(body)) {}
HttpRequestError::~HttpRequestError() = default;
StorageRequestError::~StorageRequestError() = default;

} // namespace quillmark
