/*
 * Prepares the file to upload and removes local audio afterwards. `prepareFinalAudio` first
 * refuses any segment path outside the app's own recording files. It then either reuses an
 * assembled file recorded in the manifest, or has the native recorder bridge join the segments
 * into "assembled.m4a" and computes its length and SHA-256. `deleteLocalArtifacts` removes the
 * segments, the assembled file and the then-empty folder. Every deletion is limited to the
 * recordings folder.
 */
#include "services/recording_assembly_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include "core/app_paths.h"
#include "core/file_hash.h"
#include "core/logging.h"
#include "engine/errors.h"
#include "services/native_recorder_bridge.h"

namespace quillmark {

namespace {

// Throws FileSystemError when the path does not exist, rather than returning a size of 0.
std::int64_t lengthOf(const QString &path) {
    const QFileInfo info(path);
    if (!info.exists()) throw FileSystemError("Cannot retrieve length of file", path.toStdString());
    return info.size();
}

// A missing file is fine. Nothing outside our recording folders is touched, and a link is
// removed as a link, never followed.
void deleteFileIfExists(const QString &path) {
    QFile file(path);
    // QFile::exists follows links, so a dangling link reports false. The isSymLink test lets such
    // a link still be removed.
    if (!file.exists() && !QFileInfo(path).isSymLink()) return;
    if (!isInRecordingsFolder(path)) {
        qCWarning(lcUpload).noquote()
            << "not deleting a file outside the recordings folder:" << path;
        return;
    }
    // `remove` on a link deletes the link itself; a failure throws with Qt's error text.
    if (!file.remove()) {
        throw FileSystemError("Cannot delete file: " + file.errorString().toStdString(), path.toStdString());
    }
}

void deleteFolderIfEmpty(const QString &folder) {
    QDir dir(folder);
    if (!dir.exists() || QFileInfo(folder).isSymLink()) return;
    // Any name in it: the folder itself must lie inside the recordings folder.
    if (!isInRecordingsFolder(QDir(folder).filePath(QStringLiteral("entry")))) return;
    // Hidden and system entries count as content, so a folder holding only a hidden file is kept.
    if (!dir.isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) return;
    // Throws if removal fails, which stops `deleteLocalArtifacts` at this last step.
    if (!dir.rmdir(folder)) throw FileSystemError("Deletion failed", folder.toStdString());
}

} // namespace

QCoro::Task<PreparedFinalAudio> RecordingAssemblyService::prepareFinalAudio(RecordingManifest manifest,
                                                                            std::vector<RecordingSegment> segments) {
    // Runs before any path check, so an empty list fails with StateError and touches no file.
    if (segments.empty()) throw StateError("Cannot assemble a recording with no sealed segments.");
    // Only our own capture files go out: a stored path (or a link) could name any file.
    for (const auto &segment : segments) {
        const QString path = QString::fromStdString(segment.filePath);
        if (!isOwnRecordingFile(path)) {
            qCWarning(lcUpload).noquote()
                << "refusing to upload a file outside the recordings folder:" << path;
            throw FileSystemError("Not a file of this recording", segment.filePath, EACCES);
        }
    }

    // Reuses the file only when the manifest stores a path that still exists and passes the same
    // ownership test as the segments. Otherwise it assembles again and overwrites the target.
    if (manifest.assembledFilePath &&
        QFileInfo::exists(QString::fromStdString(*manifest.assembledFilePath)) &&
        isOwnRecordingFile(QString::fromStdString(*manifest.assembledFilePath))) {
        const QString path = QString::fromStdString(*manifest.assembledFilePath);
        PreparedFinalAudio reused{*manifest.assembledFilePath, 0, {}, kMimeType};
        // The stored length and hash are trusted when present; each missing one is computed from
        // the file.
        reused.byteLength = manifest.assembledByteLength ? *manifest.assembledByteLength : lengthOf(path);
        if (manifest.assembledSha256) {
            reused.sha256 = *manifest.assembledSha256;
        } else {
            auto hashed = computeSha256(path);
            reused.sha256 = co_await std::move(hashed);
        }
        co_return reused;
    }

    // The target goes beside the first segment. Example: ".../rec1/seg0.m4a" gives
    // ".../rec1/assembled.m4a".
    const QString folder = QFileInfo(QString::fromStdString(segments.front().filePath)).path();
    const QString target = QDir(folder).filePath(QString::fromLatin1(kAssembledFileName));
    std::vector<QString> segmentPaths;
    segmentPaths.reserve(segments.size());
    for (const auto &segment : segments) segmentPaths.push_back(QString::fromStdString(segment.filePath));
    // Awaited before measuring, so the length and hash below describe the finished file.
    auto assembled = recorderBridge_.assembleRecording(target, std::move(segmentPaths));
    co_await std::move(assembled);

    PreparedFinalAudio audio{target.toStdString(), lengthOf(target), {}, kMimeType};
    // One segment becomes the upload file unchanged: its hash from the seal stands.
    const RecordingSegment &only = segments.front();
    // With exactly one segment, the sealed hash is reused only when it is set and the sizes match.
    // Two or more segments are always hashed afresh.
    if (segments.size() == 1 && !only.sha256.empty() && only.byteLength == audio.byteLength) {
        audio.sha256 = only.sha256;
        co_return audio;
    }
    auto hashed = computeSha256(target);
    audio.sha256 = co_await std::move(hashed);
    co_return audio;
}

QCoro::Task<> RecordingAssemblyService::deleteLocalArtifacts(RecordingManifest manifest,
                                                             std::vector<RecordingSegment> segments) {
    // Segments first, then the assembled file, then the folder. A throw at any step skips the
    // rest.
    for (const auto &segment : segments) deleteFileIfExists(QString::fromStdString(segment.filePath));
    if (manifest.assembledFilePath) deleteFileIfExists(QString::fromStdString(*manifest.assembledFilePath));
    // The folder is taken from the first segment, the same place `prepareFinalAudio` writes the
    // assembled file.
    if (!segments.empty()) deleteFolderIfEmpty(QFileInfo(QString::fromStdString(segments.front().filePath)).path());
    co_return;
}

// Hashing runs through `sha256OfFileInBackground`; the coroutine only awaits its result.
QCoro::Task<std::string> RecordingAssemblyService::computeSha256(QString file) {
    auto hashed = sha256OfFileInBackground(std::move(file));
    co_return co_await std::move(hashed);
}

} // namespace quillmark
