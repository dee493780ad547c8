/*
 * Finds the per-user application-support folder, creates folders readable by the user alone, and
 * takes group and other access from the entries the program keeps there.
 * prepareAppSupportDirectory runs ensureDirectory first and then closeToOthers on the folder and
 * on each known entry. isOwnRecordingFile and isInRecordingsFolder check stored paths against the
 * canonical recordings folder. openRegularFile opens a raw descriptor and hands it to QFile only
 * after fstat shows a regular file.
 */
#include "core/app_paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/logging.h"
#include "engine/errors.h"

namespace quillmark {

namespace {

constexpr mode_t kOwnerOnlyFolder = 0700;
constexpr mode_t kOthersBits = 077;

// What this program writes directly into the folder (recordings and diagnostics are folders).
constexpr const char *kOwnEntries[] = {
    "quillmark_recorder.db", "quillmark_recorder.db-wal", "quillmark_recorder.db-shm",
    "recorder_settings.json", "quillmark_session.json", "diagnostics", "recordings",
};

// Removes group and other access. Symbolic links are left alone: chmod would follow them.
void closeToOthers(const std::string &path) {
    struct stat status {};
    // lstat, not stat, so a link is seen as a link. An entry that does not exist makes lstat fail
    // and is skipped without a warning.
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return;
    // Already closed to others, so chmod is not called.
    if ((status.st_mode & kOthersBits) == 0) return;
    // Masking with 07777 drops the file-type bits of st_mode and keeps the permission, setuid,
    // setgid and sticky bits. For example, 0644 becomes 0600.
    if (::chmod(path.c_str(), status.st_mode & 07777 & ~kOthersBits) != 0) {
        qCWarning(lcCore).noquote() << "Cannot make" << QString::fromStdString(path)
                                    << "private:" << QString::fromLocal8Bit(std::strerror(errno));
    }
}

} // namespace

QString appSupportDirectory() {
    const QString override = qEnvironmentVariable("QUILLMARK_APP_SUPPORT_DIR");
    // The override is cleaned but not made absolute, so a relative value stays relative to the
    // working directory.
    if (!override.isEmpty()) return QDir::cleanPath(override);
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) throw FileSystemError("Cannot find the application data folder", "");
    return QDir::cleanPath(base + QStringLiteral("/quillmark-recorder"));
}

bool isInRecordingsFolder(const QString &path) {
    // canonicalFilePath is empty when the recordings folder does not exist, and that makes the
    // result false.
    const QString root =
        QFileInfo(appSupportDirectory() + QStringLiteral("/recordings")).canonicalFilePath();
    const QString folder = QFileInfo(QFileInfo(path).absolutePath()).canonicalFilePath();
    // The added '/' keeps a sibling such as "recordings2" from matching by prefix. The folder must
    // lie strictly below the root, so a file directly in the recordings folder is not accepted,
    // only one in a subfolder.
    return !root.isEmpty() && !folder.isEmpty() && folder.startsWith(root + QLatin1Char('/'));
}

bool isOwnRecordingFile(const QString &path) {
    return !QFileInfo(path).isSymLink() && isInRecordingsFolder(path);
}

OpenedFile openRegularFile(QFile &file) {
    const QByteArray name = QFile::encodeName(file.fileName());
    // Non-blocking, so that opening a FIFO returns at once; it changes nothing for a regular file.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // ENOENT is kept apart so a caller can treat an absent file as "not there yet". In every other
    // case errno still holds open's reason.
    if (fd < 0) return errno == ENOENT ? OpenedFile::missing : OpenedFile::failed;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return OpenedFile::failed;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        // Set so that errno explains this result too, as it does for the others.
        errno = EINVAL;
        return OpenedFile::notRegular;
    }
    // With AutoCloseHandle the QFile owns the descriptor once the call succeeds; only on failure
    // is it closed here.
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return OpenedFile::failed;
    }
    return OpenedFile::opened;
}

void ensureDirectory(const QString &path) {
    const QString clean = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(clean).isDir()) return;
    // The missing folders, innermost first; each is made with mode 0700 (the umask can only
    // take more away).
    std::vector<QString> missing;
    // Walks up through parents until one exists. For /a/b/c with only /a present, it collects
    // /a/b/c and then /a/b.
    for (QString folder = clean; !QFileInfo::exists(folder); folder = QFileInfo(folder).path()) {
        missing.push_back(folder);
        // At the filesystem root path() returns the same string, so the walk ends there.
        if (QFileInfo(folder).path() == folder) break;
    }
    // Created from the outermost missing folder inward, so each parent exists before its child.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const QByteArray native = QFile::encodeName(*it);
        // EEXIST is accepted because the folder may appear between the existence check and mkdir.
        if (::mkdir(native.constData(), kOwnerOnlyFolder) != 0 && errno != EEXIST)
            throw FileSystemError("Creation failed", it->toStdString(), errno);
    }
    // Catches a non-folder of that name: mkdir reports EEXIST for a file just as for a folder, so
    // only this check notices it.
    if (!QFileInfo(clean).isDir()) throw FileSystemError("Creation failed", path.toStdString(), ENOTDIR);
}

void prepareAppSupportDirectory() {
    const QString folder = appSupportDirectory();
    ensureDirectory(folder);
    // ensureDirectory leaves an existing folder's mode alone, so this is the step that closes an
    // already open folder.
    closeToOthers(QFile::encodeName(folder).toStdString());
    for (const char *name : kOwnEntries)
        closeToOthers(QFile::encodeName(QDir(folder).filePath(QLatin1String(name))).toStdString());
}

} // namespace quillmark
