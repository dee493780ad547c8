/*
 * Gives each error kind its user-visible text. Every constructor puts a fixed label in front of
 * the message and hands the whole text to Error, which owns it and returns it from what(). Most
 * subclasses also keep the bare message for callers that need it without the label.
 */
#include "engine/errors.h"

#include <cstring>
#include <utility>

namespace quillmark {

Error::Error(std::string text) : text_(std::move(text)) {}
Error::~Error() = default;
// The pointer points into text_, so it stays valid only while this error object lives.
const char *Error::what() const noexcept { return text_.c_str(); }

StateError::StateError(const std::string &message) : Error("Bad state: " + message), message_(message) {}
StateError::~StateError() = default;

UnsupportedError::UnsupportedError(const std::string &message)
    : Error("Unsupported operation: " + message), message_(message) {}
UnsupportedError::~UnsupportedError() = default;

ArgumentError::ArgumentError(const std::string &message)
    : Error("Invalid argument(s): " + message), message_(message) {}
ArgumentError::~ArgumentError() = default;

FormatError::FormatError(const std::string &message)
    : Error("FormatException: " + message), message_(message) {}
FormatError::~FormatError() = default;

// No label is added, so what() is the message exactly as given.
TypeError::TypeError(const std::string &message) : Error(message) {}
TypeError::~TypeError() = default;

static std::string fileSystemText(const std::string &message, const std::string &path, int osErrno) {
    std::string text = "FileSystemException: " + message + ", path = '" + path + "'";
    // Zero means no OS error: "Cannot open" on path /tmp/a gives just "FileSystemException: Cannot
    // open, path = '/tmp/a'", while errno 2 appends the OS text and ", errno = 2)".
    if (osErrno != 0) {
        text += " (OS Error: ";
        text += std::strerror(osErrno);
        text += ", errno = " + std::to_string(osErrno) + ")";
    }
    return text;
}

FileSystemError::FileSystemError(const std::string &message, const std::string &path, int osErrno)
    : Error(fileSystemText(message, path, osErrno)), path_(path), osErrno_(osErrno) {}
FileSystemError::~FileSystemError() = default;

HttpException::HttpException(const std::string &message)
    : Error("HttpException: " + message), message_(message) {}
HttpException::~HttpException() = default;

SocketException::SocketException(const std::string &message)
    : Error("SocketException: " + message), message_(message) {}
SocketException::~SocketException() = default;

DatabaseError::DatabaseError(const std::string &message, int code)
    : Error("DatabaseException(" + message + ")"), code_(code) {}
DatabaseError::~DatabaseError() = default;

} // namespace quillmark
