#include "services/session_file_protection.h"

#include <QFileInfo>
#include <QTemporaryFile>

#include <cerrno>
#include <cstdio>

#include "core/app_paths.h"
#include "engine/errors.h"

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
    if (std::rename(QFile::encodeName(file.fileName()).constData(),
                    QFile::encodeName(path).constData()) != 0) {
        throw FileSystemError("Cannot replace file", path.toStdString(), errno);
    }
    file.setAutoRemove(false);
}

namespace {
class FileModeProtection final : public SessionFileProtection {
public:
    QByteArray protect(const QByteArray &plain) const override { return plain; }
    QByteArray unprotect(const QByteArray &stored) const override { return stored; }
};
} // namespace

const SessionFileProtection &SessionFileProtection::platform() {
    static const FileModeProtection protection;
    return protection;
}

} // namespace quillmark
