/*
 * Builds fixtures for the upload tests. queuedRecording stores a manifest in the uploadQueued
 * state, then writes one segment file of seeded random bytes for each requested size under
 * <appSupport>/recordings/<id>/. It records each of those files as a segment row with its length
 * and hash. CopyingBackend stands in for the native recorder: every capture call completes at once
 * and does nothing. Its assembly concatenates the segment files in the given order into the output
 * path and counts each call, so a test can tell whether assembly ran again or a stored file was
 * reused.
 */
#pragma once
// Shared by the upload tests and their crash child: a recording with real segment files in the
// scratch application-support folder, and a capture backend whose assembly copies segments.

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

#include <string>
#include <vector>

#include "core/file_hash.h"
#include "models/recording_manifest.h"
#include "models/recording_segment.h"
#include "services/native_recorder_bridge.h"
#include "services/recording_database.h"
#include "support/test_support.h"

namespace quillmark::test {

// Joins the segments by plain concatenation and counts its calls.
class CopyingBackend : public RecorderBackend {
public:
    // Preflight and storage status return empty maps, and none of the capture calls touch files or
    // keep state; only assembly matters to the upload path.
    QCoro::Task<ValueMap> runPreflight(CaptureMode, std::optional<std::string>) override { co_return {}; }
    QCoro::Task<> startRecording(CaptureMode, std::string, std::optional<std::string>) override { co_return; }
    QCoro::Task<> pauseRecording() override { co_return; }
    QCoro::Task<> resumeRecording() override { co_return; }
    QCoro::Task<> stopRecording() override { co_return; }
    QCoro::Task<std::vector<RecorderSource>> listAppAudioSources() override { co_return {}; }
    QCoro::Task<ValueMap> getStorageStatus() override { co_return {}; }
    // The output is the segments' bytes back to back in the order given. Two segments of 1000 and
    // 2000 bytes give a 3000-byte file whose hash is the hash of that concatenation.
    QCoro::Task<> assembleRecording(QString outputPath, std::vector<QString> segmentPaths) override {
        // Incremented on entry, before any file is read, so the count is of calls made rather than
        // of outputs written.
        ++assembleCalls;
        QByteArray joined;
        for (const auto &path : segmentPaths) joined += readFile(path);
        writeFile(outputPath, joined);
        co_return;
    }
    // Public so tests can read it directly; nothing here resets it, so it only grows over a
    // backend's life.
    int assembleCalls = 0;
};

// The generator is seeded with the size, so equal sizes always give the same bytes, in every run
// and for every file. Only the low 8 bits of each 32-bit draw are kept.
inline QByteArray randomBytes(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(static_cast<quint32>(size));
    for (qsizetype i = 0; i < size; ++i) bytes[i] = static_cast<char>(generator.generate() & 0xff);
    return bytes;
}

// A stopped recording queued for upload, with `segmentSizes` sealed segment files in
// <app support>/recordings/<id>/, stored in `database`.
inline RecordingManifest queuedRecording(RecordingDatabase &database, const QString &appSupport,
                                         const std::string &id, const std::string &campaignId, Timestamp updatedAt,
                                         std::vector<qsizetype> segmentSizes) {
    // Uses the same layout the upload tests rebuild in folderOf; mkpath creates any missing
    // parents and succeeds if the folder already exists.
    const QString folder = appSupport + QStringLiteral("/recordings/") + QString::fromStdString(id);
    QDir().mkpath(folder);
    RecordingManifest manifest{.id = id,
                               .campaignId = campaignId,
                               .platform = "linux",
                               .appVersion = "1.4.0",
                               .status = RecordingStatus::uploadQueued,
                               .createdAt = updatedAt,
                               .updatedAt = updatedAt,
                               .startedAt = updatedAt,
                               .stoppedAt = updatedAt};
    // The manifest row is stored before any segment row is added for it.
    run(database.upsertRecording(manifest));
    for (std::size_t i = 0; i < segmentSizes.size(); ++i) {
        // Named by index, zero-padded to six digits, so index 1 gives 000001.m4a and names sort in
        // index order.
        const QString path = folder + QStringLiteral("/%1.m4a").arg(i, 6, 10, QLatin1Char('0'));
        writeFile(path, randomBytes(segmentSizes[i]));
        // byteLength is the requested size and sha256 is computed from the file just written, so
        // the row matches the bytes on disk. Duration, codec, rate, channels and seal time are
        // fixed.
        run(database.addSegment(RecordingSegment{.recordingId = id,
                                                 .index = std::int64_t(i),
                                                 .filePath = path.toStdString(),
                                                 .durationMs = 1000,
                                                 .byteLength = segmentSizes[i],
                                                 .sha256 = sha256OfFile(path),
                                                 .codec = "aac-lc",
                                                 .sampleRate = 48000,
                                                 .channelCount = 1,
                                                 .sealedAt = updatedAt}));
    }
    // Returns the manifest as built here; it is not read back from the database.
    return manifest;
}

} // namespace quillmark::test
