#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QTemporaryDir>

#include <exception>
#include <optional>
#include <type_traits>
#include <string>

namespace quillmark::test {

namespace detail {
// QCoro::waitFor never returns when the task fails, so failures are caught inside the loop.
template <typename T>
QCoro::Task<> capture(QCoro::Task<T> task, std::optional<T> &result, std::exception_ptr &failure) {
    try {
        result.emplace(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
}
inline QCoro::Task<> capture(QCoro::Task<> task, std::exception_ptr &failure) {
    try {
        co_await std::move(task);
    } catch (...) {
        failure = std::current_exception();
    }
}
} // namespace detail

// Runs a task to its end on the event loop and returns its result (or rethrows its failure).
template <typename T>
T run(QCoro::Task<T> task) {
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        QCoro::waitFor(detail::capture(std::move(task), failure));
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        QCoro::waitFor(detail::capture(std::move(task), result, failure));
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

// The text of the exception a task fails with, or "" when it succeeds.
template <typename T>
std::string failureOf(QCoro::Task<T> task) {
    try {
        run(std::move(task));
    } catch (const std::exception &e) {
        return e.what();
    }
    return {};
}

// A scratch application-support folder: QUILLMARK_APP_SUPPORT_DIR points at it while the
// object lives.
class ScratchAppSupport {
public:
    ScratchAppSupport();
    ~ScratchAppSupport();
    QString path() const { return dir_.path(); }
    QString file(const QString &name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
    QByteArray previous_;
    bool hadPrevious_;
};

QByteArray readFile(const QString &path);
void writeFile(const QString &path, const QByteArray &content);

// A 440 Hz tone as AAC-LC at 48 kHz in an .m4a file, made by the ffmpeg CLI. `fragmented`: laid
// out as the capture writers do (empty moov, one fragment per second, each flushed as written),
// else a plain file with its moov at the end. Throws when ffmpeg fails.
void writeAacFile(const QString &path, double seconds, int channels, bool fragmented);
// The duration ffprobe reads from a file's container, in seconds. Throws when it cannot.
double probedDurationSeconds(const QString &path);
// Where the n-th (from 0) "moof" box of such a fragmented file starts, found by its type's
// bytes; cutting the file there or near it stands for a writer killed at that point.
qsizetype fragmentStart(const QByteArray &file, int n);

// A tmpfs of `size` ("64k") mounted on a temporary folder, so that a test can fill a disk;
// unmounted when it goes. Mounting needs privileges: check mounted() (error() says why not).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const char *size);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &error() const { return error_; }
    QString filePath(const QString &name) const { return dir_.filePath(name); }
    QString path() const { return dir_.path(); }

private:
    QTemporaryDir dir_;
    bool mounted_ = false;
    std::string error_;
};

} // namespace quillmark::test
