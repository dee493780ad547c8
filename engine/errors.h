#pragma once

// The one error hierarchy of the program. `what()` is an error's user-visible text form,
// so describing any error for the user is just `what()` (plus the HTTP rule of the controller).

#include <exception>
#include <optional>
#include <string>

#include "engine/engine_export.h"

namespace quillmark {

class QUILLMARK_ENGINE_EXPORT Error : public std::exception {
public:
    explicit Error(std::string text);
    ~Error() override;
    const char *what() const noexcept override;
    const std::string &text() const noexcept { return text_; }

private:
    std::string text_;
};

// A call made at the wrong moment ("Bad state: …").
class QUILLMARK_ENGINE_EXPORT StateError : public Error {
public:
    explicit StateError(const std::string &message);
    ~StateError() override;
    const std::string &message() const noexcept { return message_; }

private:
    std::string message_;
};

// An operation this platform or configuration cannot do ("Unsupported operation: …").
class QUILLMARK_ENGINE_EXPORT UnsupportedError : public Error {
public:
    explicit UnsupportedError(const std::string &message);
    ~UnsupportedError() override;
    const std::string &message() const noexcept { return message_; }

private:
    std::string message_;
};

// A caller passed something unusable ("Invalid argument(s): …").
class QUILLMARK_ENGINE_EXPORT ArgumentError : public Error {
public:
    explicit ArgumentError(const std::string &message);
    ~ArgumentError() override;
    const std::string &message() const noexcept { return message_; }

private:
    std::string message_;
};

// Text or bytes that do not have the expected format ("FormatException: …").
class QUILLMARK_ENGINE_EXPORT FormatError : public Error {
public:
    explicit FormatError(const std::string &message);
    ~FormatError() override;
    const std::string &message() const noexcept { return message_; }

private:
    std::string message_;
};

// A decoded value of the wrong type, e.g. a reply member that should be text.
class QUILLMARK_ENGINE_EXPORT TypeError : public Error {
public:
    explicit TypeError(const std::string &message);
    ~TypeError() override;
};

// A file or folder operation failed:
// "FileSystemException: <message>, path = '<path>' (OS Error: <os text>, errno = <n>)".
class QUILLMARK_ENGINE_EXPORT FileSystemError : public Error {
public:
    FileSystemError(const std::string &message, const std::string &path, int osErrno = 0);
    ~FileSystemError() override;
    const std::string &path() const noexcept { return path_; }
    int osErrno() const noexcept { return osErrno_; }

private:
    std::string path_;
    int osErrno_;
};

// The HTTP layer failed in a way that has no response ("HttpException: …").
class QUILLMARK_ENGINE_EXPORT HttpException : public Error {
public:
    explicit HttpException(const std::string &message);
    ~HttpException() override;
    const std::string &message() const noexcept { return message_; }

private:
    std::string message_;
};

// The network could not be reached ("SocketException: …").
class QUILLMARK_ENGINE_EXPORT SocketException : public Error {
public:
    explicit SocketException(const std::string &message);
    ~SocketException() override;
    const std::string &message() const noexcept { return message_; }

private:
    std::string message_;
};

// A storage engine (SQLite) failure: "DatabaseException(<message>)".
class QUILLMARK_ENGINE_EXPORT DatabaseError : public Error {
public:
    DatabaseError(const std::string &message, int code);
    ~DatabaseError() override;
    int code() const noexcept { return code_; }

private:
    int code_;
};

} // namespace quillmark
