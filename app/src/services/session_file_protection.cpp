#include "services/session_file_protection.h"

#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "core/app_paths.h"
#include "engine/errors.h"

#ifdef _WIN32
#include <QSaveFile>

#include <string_view>

#include "plugins/secure_storage/windows/dpapi.h"
#endif

namespace quillmark {

SessionFileProtection::~SessionFileProtection() = default;

void SessionFileProtection::writeFile(const QString &path, const QByteArray &content) const {
    ensureDirectory(QFileInfo(path).absolutePath());
    // QTemporaryFile creates its file owner-only; renaming it over the old one is atomic, so the
    // tokens are never readable by others, not even for a moment.
    QTemporaryFile file(path + QStringLiteral(".XXXXXX"));
    file.setAutoRemove(true);
    if (!file.open() || file.write(content) != content.size() || !file.flush()) {
        throw FileSystemError("Cannot write file: " + file.errorString().toStdString(),
                              path.toStdString());
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    // On disk before it replaces the old one, and the replacement itself on disk after: a
    // power cut leaves the old session or the new one, never an empty file.
#ifndef _WIN32
    if (::fsync(file.handle()) != 0) throw FileSystemError("Cannot write file", path.toStdString(), errno);
#endif
    if (std::rename(QFile::encodeName(file.fileName()).constData(),
                    QFile::encodeName(path).constData()) != 0) {
        throw FileSystemError("Cannot replace file", path.toStdString(), errno);
    }
    file.setAutoRemove(false);
#ifndef _WIN32
    const int folder = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        ::fsync(folder);
        ::close(folder);
    }
#endif
}

namespace {
#ifdef _WIN32
// Sealed with the user's data protection key; the file lives in the user's own profile.
class DataProtection final : public SessionFileProtection {
public:
    QByteArray protect(const QByteArray &plain) const override {
        const std::string sealed = plugins::protectForCurrentUser(view(plain));
        return QByteArray(sealed.data(), qsizetype(sealed.size()));
    }
    QByteArray unprotect(const QByteArray &stored) const override {
        const std::string plain = plugins::unprotectStoredForCurrentUser(view(stored));
        return QByteArray(plain.data(), qsizetype(plain.size()));
    }
    // rename() does not replace a file on Windows; QSaveFile replaces it in one step there.
    void writeFile(const QString &path, const QByteArray &content) const override {
        ensureDirectory(QFileInfo(path).absolutePath());
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() ||
            !file.commit()) {
            throw FileSystemError("Cannot write file: " + file.errorString().toStdString(),
                                  path.toStdString());
        }
    }

private:
    static std::string_view view(const QByteArray &bytes) {
        return {bytes.constData(), std::size_t(bytes.size())};
    }
};
using PlatformProtection = DataProtection;
#else
class FileModeProtection final : public SessionFileProtection {
public:
    QByteArray protect(const QByteArray &plain) const override { return plain; }
    QByteArray unprotect(const QByteArray &stored) const override { return stored; }
};
using PlatformProtection = FileModeProtection;
#endif
} // namespace

const SessionFileProtection &SessionFileProtection::platform() {
    static const PlatformProtection protection;
    return protection;
}

} // namespace quillmark
