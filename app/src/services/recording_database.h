#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/recording_manifest.h"
#include "models/recording_segment.h"

namespace quillmark {

namespace sqlite {
class Connection;
}

// Every recording and its sealed segments, in one SQLite file in the application-support
// folder, so that recordings survive a crash and queued uploads resume at the next start.
// This is the only place that issues SQL.
//
// One instance lives for the whole process and is shared; every operation opens the file on
// first use (and again after a failed open). The work runs synchronously on the calling thread
// inside the returned task, so operations never interleave with each other.
class RecordingDatabase {
public:
    static constexpr int kSchemaVersion = 2;
    static constexpr const char *kFileName = "quillmark_recorder.db";

    RecordingDatabase();
    RecordingDatabase(const RecordingDatabase &) = delete;
    RecordingDatabase &operator=(const RecordingDatabase &) = delete;
    ~RecordingDatabase();

    // kFileName inside appSupportDirectory().
    static QString filePath();

    // Creates or upgrades the file; a no-op once open.
    QCoro::Task<> open();

    // Writes the whole row, replacing any row with the same id.
    QCoro::Task<> upsertRecording(RecordingManifest manifest);
    // Writes the whole row, replacing any segment with the same recording id and index.
    QCoro::Task<> addSegment(RecordingSegment segment);

    // Every recording, most recently updated first.
    QCoro::Task<std::vector<RecordingManifest>> getRecentRecordings();
    // The `limit` most recently updated recordings, most recent first.
    QCoro::Task<std::vector<RecordingManifest>> getNewestRecordings(int limit);
    // Recordings in an upload-eligible status, least recently updated first.
    QCoro::Task<std::vector<RecordingManifest>> getRecordingsForUpload();
    // Recordings in one of `statuses`, most recently updated first.
    QCoro::Task<std::vector<RecordingManifest>> getRecordingsWithStatus(std::vector<RecordingStatus> statuses);
    // The recording's segments by ascending index.
    QCoro::Task<std::vector<RecordingSegment>> segmentsForRecording(std::string recordingId);
    // One recording by id, if there is one.
    QCoro::Task<std::optional<RecordingManifest>> getRecording(std::string recordingId);
    // The recording and all its segments, together or not at all.
    QCoro::Task<> deleteRecording(std::string recordingId);

    bool isOpen() const { return db_ != nullptr; }

private:
    sqlite::Connection &connection();
    std::vector<RecordingManifest> selectByStatus(const std::vector<RecordingStatus> &statuses, bool oldestFirst);

    std::unique_ptr<sqlite::Connection> db_; // null until the first successful open
};

} // namespace quillmark
