/*
 * Tests RecordingDatabase against real SQLite files in a scratch application-support folder. They
 * cover creating the schema, upgrading from version 1 to 2, round trips of manifests and segments
 * with their stored text forms, and the order and filtering of the queries. They also cover atomic
 * delete, tolerance of loose values and rejection of bad ones, refusal of files the class cannot
 * use, and durability across a killed process. Each test builds a RecordingDatabase, drives its
 * coroutines with test::run or test::failureOf, and inspects the same file through a second raw
 * sqlite::Connection. Several tests call a query or write without open(), which shows those
 * operations open the file on demand.
 */
#include <QFile>
#include <QProcess>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/sqlite.h"
#include "engine/errors.h"
#include "models/recording_manifest.h"
#include "models/recording_segment.h"
#include "services/recording_database.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace std::chrono;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// A Timestamp on 2026-01-05 at 09:00 UTC plus the given seconds and microseconds. For example
// at(50, 123456) is 09:00:50.123456.
Timestamp at(int second, int micros = 0) {
    return sys_days{year{2026} / 1 / 5} + hours{9} + seconds{second} + microseconds{micros};
}

// A manifest with only the required fields and startedAt set. createdAt and startedAt are both
// at(0), so tests can vary the order through updatedAt alone.
RecordingManifest manifest(std::string id, RecordingStatus status, Timestamp updatedAt) {
    RecordingManifest m;
    m.id = std::move(id);
    m.campaignId = "campaign-1";
    m.platform = "windows";
    m.appVersion = "1.0.0";
    m.status = status;
    m.createdAt = at(0);
    m.updatedAt = updatedAt;
    m.startedAt = at(0);
    return m;
}

// Sets every optional field, with values picked to test storage: millisecond and microsecond
// fractions, byte counts above 32 bits, a non-ASCII name and a path with quotes.
RecordingManifest fullManifest() {
    RecordingManifest m = manifest("0b6f3c1e-2a4d-4e5f-8a9b-0c1d2e3f4a5b",
                                   RecordingStatus::uploading, at(50, 123456));
    m.captureMode = CaptureMode::micPlusAppAudio;
    m.createdAt = at(0, 1);
    m.startedAt = at(1, 250000);
    m.stoppedAt = at(40);
    m.totalDurationMs = 39000;
    m.totalBytes = 5'000'000'000; // beyond 32 bits
    m.chapterId = "chapter-1";
    m.sourceDisplayName = "Zoom \xe2\x80\x94 Meeting";
    m.lastSealedAt = at(40, 250117);
    m.assembledFilePath = "/tmp/it's \"assembled\".m4a";
    m.assembledByteLength = 5'000'000'100;
    m.assembledSha256 = std::string(64, 'c');
    m.failureMessage = "Network unavailable";
    return m;
}

// Every field depends on index, so the segments of one recording differ. For example index 1 gives
// duration 60001, length 960001, a hash of 64 'b' characters and sealedAt at(120, 500).
RecordingSegment segment(std::string recordingId, std::int64_t index) {
    RecordingSegment s;
    s.recordingId = std::move(recordingId);
    s.index = index;
    s.filePath = "/recordings/" + s.recordingId + "/segment_" + std::to_string(index) + ".m4a";
    s.durationMs = 60000 + index;
    s.byteLength = 960000 + index;
    s.sha256 = std::string(64, static_cast<char>('a' + index));
    s.codec = "aac-lc";
    s.sampleRate = 48000;
    s.channelCount = 2;
    s.sealedAt = at(60 * static_cast<int>(index + 1), 500);
    return s;
}

std::vector<std::string> ids(const std::vector<RecordingManifest> &manifests) {
    std::vector<std::string> result;
    for (const auto &m : manifests)
        result.push_back(m.id);
    return result;
}

// "name TYPE [NOT NULL] [DEFAULT x] [PK n]" per column, in table order.
std::vector<std::string> columnsOf(sqlite::Connection &db, const char *table) {
    auto statement =
        db.prepare("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    statement.bind(1, std::string_view(table));
    std::vector<std::string> columns;
    while (statement.step()) {
        std::string column = statement.columnText(0) + " " + statement.columnText(1);
        if (statement.columnInt64(2) != 0) column += " NOT NULL";
        // A default is reported only when dflt_value is not NULL, so columns without a default
        // show none.
        if (statement.columnType(3) != sqlite::ColumnType::null) {
            column += " DEFAULT " + statement.columnText(3);
        }
        // pk is the column's 1-based position in the primary key. This gives PK1 and PK2 for the
        // two-column key of the segment table.
        if (statement.columnInt64(4) != 0)
            column += " PK" + std::to_string(statement.columnInt64(4));
        columns.push_back(column);
    }
    return columns;
}

std::vector<std::string> schemaObjects(sqlite::Connection &db) {
    // Lists every table and index, including SQLite's automatic primary-key indexes. Sorting by
    // name keeps the result independent of creation order.
    auto statement = db.prepare("SELECT type || ' ' || name FROM sqlite_master ORDER BY name");
    std::vector<std::string> objects;
    while (statement.step())
        objects.push_back(statement.columnText(0));
    return objects;
}

// The recordings columns of a version 1 file, in table order. The upgrade appends the five version
// 2 columns at the end, while a fresh file has them among these, as the first test shows.
const std::vector<std::string> kVersion1RecordingColumns{
    "id TEXT PK1",
    "campaign_id TEXT NOT NULL",
    "capture_mode TEXT NOT NULL",
    "platform TEXT NOT NULL",
    "app_version TEXT NOT NULL",
    "status TEXT NOT NULL",
    "total_duration_ms INTEGER NOT NULL DEFAULT 0",
    "total_bytes INTEGER NOT NULL DEFAULT 0",
    "chapter_id TEXT",
    "source_display_name TEXT",
    "last_sealed_at TEXT",
    "failure_message TEXT",
    "created_at TEXT NOT NULL",
    "updated_at TEXT NOT NULL",
};

// The segment table is the same in both versions. Its key is recording_id, then segment_index.
const std::vector<std::string> kSegmentColumns{
    "recording_id TEXT NOT NULL PK1",
    "segment_index INTEGER NOT NULL PK2",
    "file_path TEXT NOT NULL",
    "duration_ms INTEGER NOT NULL",
    "byte_length INTEGER NOT NULL",
    "sha256 TEXT NOT NULL",
    "codec TEXT NOT NULL",
    "sample_rate INTEGER NOT NULL",
    "channel_count INTEGER NOT NULL",
    "sealed_at TEXT NOT NULL",
    "uploaded_at TEXT",
    "verified_at TEXT",
};

// path() is the file RecordingDatabase itself resolves, so raw() always opens the file the class
// under test uses, inside this test's scratch folder.
class RecordingDatabaseTest : public testing::Test {
protected:
    std::string path() const { return RecordingDatabase::filePath().toStdString(); }
    // A second connection, for looking behind the class and for planting bad rows.
    sqlite::Connection raw() const { return sqlite::Connection::open(path(), false); }

    test::ScratchAppSupport scratch;
};

// The folder two levels down does not exist yet, so open() must create it. Afterwards user_version
// must be 2 and the journal must be in WAL mode. The schema must hold exactly the two tables, two
// recordings indexes and the automatic primary-key indexes.
TEST_F(RecordingDatabaseTest, FreshProfileGetsVersion2SchemaOnce) {
    // The folder does not exist yet.
    qputenv("QUILLMARK_APP_SUPPORT_DIR", scratch.file(QStringLiteral("a/b")).toUtf8());
    ASSERT_EQ(RecordingDatabase::filePath(),
              scratch.file(QStringLiteral("a/b/quillmark_recorder.db")));
    {
        RecordingDatabase db;
        test::run(db.open());
        EXPECT_TRUE(db.isOpen());
    }
    sqlite::Connection check = raw();
    EXPECT_EQ(check.queryInt64("PRAGMA user_version"), 2);
    EXPECT_EQ(check.queryText("PRAGMA journal_mode"), "wal");
    EXPECT_THAT(schemaObjects(check), ElementsAre("table recording_segments", "table recordings",
                                                  "index recordings_by_status",
                                                  "index recordings_by_updated_at",
                                                  "index sqlite_autoindex_recording_segments_1",
                                                  "index sqlite_autoindex_recordings_1"));
    EXPECT_THAT(columnsOf(check, "recordings"),
                ElementsAre("id TEXT PK1", "campaign_id TEXT NOT NULL",
                            "capture_mode TEXT NOT NULL", "platform TEXT NOT NULL",
                            "app_version TEXT NOT NULL", "status TEXT NOT NULL", "started_at TEXT",
                            "stopped_at TEXT", "total_duration_ms INTEGER NOT NULL DEFAULT 0",
                            "total_bytes INTEGER NOT NULL DEFAULT 0", "chapter_id TEXT",
                            "source_display_name TEXT", "last_sealed_at TEXT",
                            "assembled_file_path TEXT", "assembled_byte_length INTEGER",
                            "assembled_sha256 TEXT", "failure_message TEXT",
                            "created_at TEXT NOT NULL", "updated_at TEXT NOT NULL"));
    EXPECT_EQ(columnsOf(check, "recording_segments"), kSegmentColumns);
    // No foreign key ties segments to recordings, which is why a later test can add a segment for
    // a recording that has no row.
    EXPECT_EQ(
        check.queryInt64("SELECT count(*) FROM pragma_foreign_key_list('recording_segments')"), 0);

    // Opening an existing file creates nothing (a second CREATE TABLE would fail).
    const auto before = schemaObjects(check);
    RecordingDatabase again;
    test::run(again.open());
    EXPECT_EQ(schemaObjects(check), before);
}

// A version 1 fixture is copied into place and opened by the first query, with no explicit open().
// The five new columns are then appended at the end, user_version becomes 2, and every old row
// reads back with the new fields absent.
TEST_F(RecordingDatabaseTest, Version1FileGainsTheFiveColumnsAndKeepsItsRows) {
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUILLMARK_TEST_FIXTURES "/recording_database_v1.db"),
                            RecordingDatabase::filePath()));
    RecordingDatabase db;
    const auto recent = test::run(db.getRecentRecordings());

    sqlite::Connection check = raw();
    EXPECT_EQ(check.queryInt64("PRAGMA user_version"), 2);
    std::vector<std::string> expected = kVersion1RecordingColumns;
    for (const char *added : {"started_at TEXT", "stopped_at TEXT", "assembled_file_path TEXT",
                              "assembled_byte_length INTEGER", "assembled_sha256 TEXT"}) {
        expected.push_back(added);
    }
    EXPECT_EQ(columnsOf(check, "recordings"), expected);
    EXPECT_EQ(columnsOf(check, "recording_segments"), kSegmentColumns);

    RecordingManifest queued;
    queued.id = "3f2b8c1e-4d5a-4b6c-9e7f-0a1b2c3d4e5f";
    queued.campaignId = "campaign-7";
    queued.captureMode = CaptureMode::micPlusAppAudio;
    queued.platform = "windows";
    queued.appVersion = "1.0.0";
    queued.status = RecordingStatus::uploadQueued;
    queued.createdAt = parseIso8601("2025-11-02T14:00:00.000Z");
    queued.updatedAt = parseIso8601("2025-11-02T14:03:10.125Z");
    queued.totalDurationMs = 120000;
    queued.totalBytes = 1920000;
    queued.sourceDisplayName = "Zoom";
    queued.lastSealedAt = parseIso8601("2025-11-02T14:02:00.500Z");
    ASSERT_EQ(recent.size(), 2u);
    EXPECT_EQ(recent[0], queued); // started, stopped and assembly fields absent
    EXPECT_EQ(recent[1].id, "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d");
    EXPECT_EQ(recent[1].chapterId, "chapter-42");
    EXPECT_EQ(recent[1].failureMessage, "Upload failed");
    EXPECT_EQ(recent[1].startedAt, std::nullopt);
    EXPECT_EQ(recent[1].updatedAt, parseIso8601("2025-11-01T09:30:00.000250Z"));

    const auto segments = test::run(db.segmentsForRecording(queued.id));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[1].filePath, "/recordings/3f2b8c1e/segment_0001.m4a");
    EXPECT_EQ(segments[1].sealedAt, parseIso8601("2025-11-02T14:02:00.500Z"));

    // The upgraded table takes full rows like a fresh one.
    RecordingManifest full = fullManifest();
    full.id = queued.id;
    test::run(db.upsertRecording(full));
    // The full manifest's uploading status replaces uploadQueued, so the recording drops out of
    // the upload query.
    EXPECT_EQ(test::run(db.getRecordingsForUpload()), std::vector<RecordingManifest>{});
    EXPECT_EQ(test::run(db.getRecentRecordings()).front(), full);
}

// The fixture already has assembled_sha256, so the last ALTER of the upgrade fails. The four
// columns added before it are not kept and user_version stays 1, so the upgrade is all-or-nothing.
// The error text reaches the caller and the database stays closed.
TEST_F(RecordingDatabaseTest, AFailedUpgradeLeavesTheVersion1FileAsItWas) {
    ASSERT_TRUE(QFile::copy(QStringLiteral(QUILLMARK_TEST_FIXTURES "/recording_database_v1.db"),
                            RecordingDatabase::filePath()));
    // The last of the five additions will collide.
    raw().exec("ALTER TABLE recordings ADD COLUMN assembled_sha256 TEXT");

    RecordingDatabase db;
    EXPECT_THAT(test::failureOf(db.open()), HasSubstr("duplicate column name: assembled_sha256"));
    EXPECT_FALSE(db.isOpen());
    sqlite::Connection check = raw();
    EXPECT_EQ(check.queryInt64("PRAGMA user_version"), 1);
    std::vector<std::string> expected = kVersion1RecordingColumns;
    expected.push_back("assembled_sha256 TEXT");
    EXPECT_EQ(columnsOf(check, "recordings"), expected);
}

// A full and a sparse manifest are written and read back equal. The full one comes first because
// its updatedAt at(50) is newer than the sparse one's at(10). The raw reads then check the stored
// forms: enums as upper-case text, total_bytes as an SQLite integer, times as UTC text with three
// or six fraction digits, and absent optionals as SQL NULL.
TEST_F(RecordingDatabaseTest, RowsRoundTripInTheStoredForm) {
    RecordingDatabase db;
    const RecordingManifest full = fullManifest();
    RecordingManifest sparse = manifest("sparse", RecordingStatus::recording, at(10));
    sparse.startedAt.reset();
    test::run(db.upsertRecording(full));
    test::run(db.upsertRecording(sparse));
    EXPECT_EQ(test::run(db.getRecentRecordings()), (std::vector<RecordingManifest>{full, sparse}));

    sqlite::Connection check = raw();
    auto row = check.prepare(
        "SELECT capture_mode, status, typeof(total_bytes), created_at, started_at, updated_at, "
        "last_sealed_at, typeof(stopped_at), typeof(chapter_id), typeof(assembled_byte_length) "
        "FROM recordings WHERE id = ?");
    row.bind(1, full.id);
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.columnText(0), "MIC_PLUS_APP_AUDIO");
    EXPECT_EQ(row.columnText(1), "UPLOADING");
    EXPECT_EQ(row.columnText(2), "integer");
    EXPECT_EQ(row.columnText(3), "2026-01-05T09:00:00.000001Z");
    EXPECT_EQ(row.columnText(4), "2026-01-05T09:00:01.250Z");
    EXPECT_EQ(row.columnText(5), "2026-01-05T09:00:50.123456Z");
    EXPECT_EQ(row.columnText(6), "2026-01-05T09:00:40.250117Z");
    row = check.prepare("SELECT typeof(started_at), typeof(stopped_at), typeof(chapter_id), "
                        "typeof(assembled_byte_length), typeof(failure_message) FROM recordings "
                        "WHERE id = ?");
    row.bind(1, sparse.id);
    ASSERT_TRUE(row.step());
    for (int column = 0; column < 5; ++column)
        EXPECT_EQ(row.columnText(column), "null") << column;
}

TEST_F(RecordingDatabaseTest, WritingTheSameManifestTwiceKeepsOneRowWithTheSecondValues) {
    RecordingDatabase db;
    const RecordingManifest first = fullManifest();
    // second differs from first in updatedAt, status and two optionals given as nullopt. Reading
    // back only second shows the upsert rewrote every column of the one row, with no second row
    // and no old values kept.
    const RecordingManifest second = first.copyWith(at(80), {.status = RecordingStatus::processing,
                                                             .assembledFilePath = std::nullopt,
                                                             .failureMessage = std::nullopt});
    test::run(db.upsertRecording(first));
    test::run(db.upsertRecording(second));
    EXPECT_EQ(test::run(db.getRecentRecordings()), std::vector<RecordingManifest>{second});
}

// Segments are added out of order, and a/1 is added twice with a different length. The read gives
// one row per index in ascending order, with the replacement in place of the first a/1 and none of
// b's rows. An unknown id gives an empty list.
TEST_F(RecordingDatabaseTest, SegmentsComeBackByIndexAndAReplacedSegmentOnce) {
    RecordingDatabase db;
    for (const std::int64_t index : {2, 0, 1})
        test::run(db.addSegment(segment("a", index)));
    test::run(db.addSegment(segment("b", 0)));
    RecordingSegment resealed = segment("a", 1);
    resealed.byteLength = 1;
    test::run(db.addSegment(resealed));

    EXPECT_EQ(test::run(db.segmentsForRecording("a")),
              (std::vector<RecordingSegment>{segment("a", 0), resealed, segment("a", 2)}));
    EXPECT_EQ(test::run(db.segmentsForRecording("missing")), std::vector<RecordingSegment>{});
}

TEST_F(RecordingDatabaseTest, UploadQueryReturnsOnlyUploadStatusesOldestFirst) {
    RecordingDatabase db;
    // One recording per status, named after it; (5 i) mod 13 scatters the update times.
    for (std::size_t i = 0; i < kAllRecordingStatuses.size(); ++i) {
        const RecordingStatus status = kAllRecordingStatuses[i];
        test::run(db.upsertRecording(manifest(std::string(recordingStatusToDatabase(status)),
                                              status, at(static_cast<int>(i * 5 % 13)))));
    }
    // Only these four statuses qualify for upload, and they come oldest update first.
    EXPECT_THAT(ids(test::run(db.getRecordingsForUpload())),
                ElementsAre("FAILED_RECOVERABLE", "PREPARING_UPLOAD", "UPLOAD_QUEUED",
                            "WAITING_FOR_NETWORK"));
    // What a crash leaves behind, newest first.
    EXPECT_THAT(ids(test::run(db.getRecordingsWithStatus({RecordingStatus::recording, RecordingStatus::paused,
                                                          RecordingStatus::interrupted, RecordingStatus::uploading}))),
                ElementsAre("PAUSED", "RECORDING", "INTERRUPTED", "UPLOADING"));
    EXPECT_TRUE(test::run(db.getRecordingsWithStatus({})).empty());
}

TEST_F(RecordingDatabaseTest, RecentRecordingsAreAllRowsNewestFirst) {
    RecordingDatabase db;
    // The two "in-ms" rows lie within one millisecond, where the stored text sorts the wrong
    // way round ("…05.250Z" after "…05.250117Z"), in both queries.
    test::run(db.upsertRecording(manifest("stopped", RecordingStatus::stopped, at(3))));
    test::run(
        db.upsertRecording(manifest("early-in-ms", RecordingStatus::uploadQueued, at(5, 250000))));
    test::run(db.upsertRecording(manifest("oldest", RecordingStatus::complete, at(1))));
    test::run(db.upsertRecording(manifest("newest", RecordingStatus::recording, at(9))));
    test::run(db.upsertRecording(
        manifest("late-in-ms", RecordingStatus::waitingForNetwork, at(5, 250117))));

    EXPECT_THAT(ids(test::run(db.getRecentRecordings())),
                ElementsAre("newest", "late-in-ms", "early-in-ms", "stopped", "oldest"));
    EXPECT_THAT(ids(test::run(db.getRecordingsForUpload())),
                ElementsAre("early-in-ms", "late-in-ms"));
    // The first page of the same order, for start-up.
    EXPECT_THAT(ids(test::run(db.getNewestRecordings(3))),
                ElementsAre("newest", "late-in-ms", "early-in-ms"));
    // A limit above the row count returns all five rows, and a limit of zero returns none.
    EXPECT_EQ(test::run(db.getNewestRecordings(10)).size(), 5u);
    EXPECT_TRUE(test::run(db.getNewestRecordings(0)).empty());
}

TEST_F(RecordingDatabaseTest, DeleteRemovesTheRecordingAndItsSegmentsTogether) {
    RecordingDatabase db;
    for (const char *id : {"gone", "kept"}) {
        test::run(db.upsertRecording(manifest(id, RecordingStatus::stopped, at(1))));
        test::run(db.addSegment(segment(id, 0)));
        test::run(db.addSegment(segment(id, 1)));
    }
    // A segment whose recording row was never written goes too.
    test::run(db.addSegment(segment("orphan", 0)));

    // Deleting an id that only has segment rows succeeds and removes those rows.
    test::run(db.deleteRecording("gone"));
    test::run(db.deleteRecording("orphan"));
    EXPECT_THAT(ids(test::run(db.getRecentRecordings())), ElementsAre("kept"));
    EXPECT_TRUE(test::run(db.segmentsForRecording("gone")).empty());
    EXPECT_TRUE(test::run(db.segmentsForRecording("orphan")).empty());
    EXPECT_EQ(test::run(db.segmentsForRecording("kept")).size(), 2u);

    // When the second delete fails, the first is undone.
    raw().exec("CREATE TRIGGER refuse BEFORE DELETE ON recordings BEGIN "
               "SELECT RAISE(ABORT, 'recording is pinned'); END");
    // The trigger aborts any delete from recordings with its message, and deleteRecording passes
    // that message on in its failure.
    EXPECT_THAT(test::failureOf(db.deleteRecording("kept")), HasSubstr("recording is pinned"));
    EXPECT_EQ(test::run(db.segmentsForRecording("kept")).size(), 2u);
    EXPECT_THAT(ids(test::run(db.getRecentRecordings())), ElementsAre("kept"));
}

// CREATE TABLE … AS SELECT copies the column names and rows but no NOT NULL constraints or
// defaults. That lets the rows below have NULL counts and arbitrary texts.
TEST_F(RecordingDatabaseTest, ReaderToleratesUnknownTextsAndNullCounts) {
    RecordingDatabase db;
    test::run(db.open());
    // The table as a hand-edited file might have it: same columns, no NOT NULL.
    sqlite::Connection edit = raw();
    edit.exec("ALTER TABLE recordings RENAME TO strict_recordings;"
              "CREATE TABLE recordings AS SELECT * FROM strict_recordings;"
              "DROP TABLE strict_recordings;");
    const struct {
        const char *id;
        const char *captureMode;
        const char *status;
        CaptureMode expectedMode;
        RecordingStatus expectedStatus;
    } rows[] = {
        {"a", "MIC_PLUS_APP_AUDIO", "recording", CaptureMode::micPlusAppAudio,
         RecordingStatus::ready},
        {"b", "mic_plus_app_audio", "", CaptureMode::micOnly, RecordingStatus::ready},
        {"c", "MIC_ONLY", "ARCHIVED", CaptureMode::micOnly, RecordingStatus::ready},
        {"d", "SCREEN", "FAILED_FATAL", CaptureMode::micOnly, RecordingStatus::failedFatal},
    };
    for (const auto &row : rows) {
        auto insert = edit.prepare(
            "INSERT INTO recordings (id, campaign_id, capture_mode, platform, app_version, status, "
            "total_duration_ms, total_bytes, created_at, updated_at) "
            "VALUES (?, 'c', ?, 'windows', '1', ?, NULL, NULL, ?, ?)");
        insert.bind(1, std::string_view(row.id))
            .bind(2, std::string_view(row.captureMode))
            .bind(3, std::string_view(row.status))
            .bind(4, std::string_view("2026-01-05T09:00:00.000Z"))
            .bind(5, std::string_view("2026-01-05T09:00:00.000Z"));
        insert.run();
    }

    const auto manifests = test::run(db.getRecentRecordings());
    ASSERT_EQ(manifests.size(), std::size(rows));
    for (const auto &row : rows) {
        const auto found = std::find_if(manifests.begin(), manifests.end(),
                                        [&](const RecordingManifest &m) { return m.id == row.id; });
        ASSERT_NE(found, manifests.end()) << row.id;
        EXPECT_EQ(found->captureMode, row.expectedMode) << row.id;
        EXPECT_EQ(found->status, row.expectedStatus) << row.id;
        EXPECT_EQ(found->totalBytes, 0) << row.id;
        EXPECT_EQ(found->totalDurationMs, 0) << row.id;
    }
}

// Each case damages every row with raw SQL, and both list queries must then fail with the given
// error instead of skipping the bad row and returning the good one. The cases cover unparseable
// required and optional times, an empty time, blobs in required and optional text columns, and
// text in an integer column.
TEST_F(RecordingDatabaseTest, ABadValueFailsTheWholeQuery) {
    const struct {
        const char *sql;
        const char *error;
    } cases[] = {
        {"UPDATE recordings SET updated_at = 'yesterday'",
         "FormatException: Invalid date format (year)\nyesterday"},
        {"UPDATE recordings SET started_at = '2026-13-01T00:00:00.000Z'", "FormatException"},
        {"UPDATE recordings SET last_sealed_at = ''", "FormatException"},
        {"UPDATE recordings SET campaign_id = zeroblob(4)",
         "Column recordings.campaign_id holds a blob where text is required"},
        {"UPDATE recordings SET created_at = x'32303236'",
         "Column recordings.created_at holds a blob where text is required"},
        {"UPDATE recordings SET chapter_id = x'00'",
         "Column recordings.chapter_id holds a blob where text is required"},
        {"UPDATE recordings SET assembled_byte_length = 'many'",
         "Column recordings.assembled_byte_length holds text where an integer is required"},
    };
    RecordingDatabase db;
    const RecordingManifest good = manifest("good", RecordingStatus::uploadQueued, at(1));
    for (const auto &c : cases) {
        // Both rows are written again before each case, because the previous case's UPDATE changed
        // every row.
        test::run(db.upsertRecording(manifest("bad", RecordingStatus::uploadQueued, at(2))));
        test::run(db.upsertRecording(good));
        raw().prepare(c.sql).run();
        EXPECT_THAT(test::failureOf(db.getRecentRecordings()), HasSubstr(c.error)) << c.sql;
        EXPECT_THAT(test::failureOf(db.getRecordingsForUpload()), HasSubstr(c.error)) << c.sql;
    }

    test::run(db.addSegment(segment("good", 0)));
    test::run(db.addSegment(segment("good", 1)));
    // The segment query fails the same way for a bad required sealed_at and, once that is valid
    // again, for a bad optional verified_at.
    raw().exec("UPDATE recording_segments SET sealed_at = 'soon' WHERE segment_index = 1");
    EXPECT_THAT(test::failureOf(db.segmentsForRecording("good")), HasSubstr("FormatException"));
    raw().exec("UPDATE recording_segments SET sealed_at = '2026-01-05T09:00:00Z', "
               "verified_at = 'later' WHERE segment_index = 1");
    EXPECT_THAT(test::failureOf(db.segmentsForRecording("good")), HasSubstr("FormatException"));
}

TEST_F(RecordingDatabaseTest, AFileThatIsNotADatabaseIsReportedAndLeftAlone) {
    const QByteArray garbage = QByteArray("Quillmark notes, not a database.\n").repeated(200);
    test::writeFile(RecordingDatabase::filePath(), garbage);

    RecordingDatabase db;
    EXPECT_EQ(test::failureOf(db.upsertRecording(fullManifest())),
              "DatabaseException(file is not a database (code 26), path = '" + path() +
                  "', sql = 'PRAGMA journal_mode = WAL')");
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(test::readFile(RecordingDatabase::filePath()), garbage);

    // The failed open left nothing behind, so the next operation opens afresh.
    ASSERT_TRUE(QFile::remove(RecordingDatabase::filePath()));
    test::run(db.upsertRecording(fullManifest()));
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(test::run(db.getRecentRecordings()).size(), 1u);
}

TEST_F(RecordingDatabaseTest, AFileFromANewerSchemaIsRefusedUntouched) {
    // A file with user_version 3 and no tables must be refused with a message naming both
    // versions. Its version and its empty schema must stay as they were.
    sqlite::Connection::open(path(), /*create=*/true).exec("PRAGMA user_version = 3");
    RecordingDatabase db;
    EXPECT_THAT(test::failureOf(db.getRecentRecordings()),
                HasSubstr("schema version 3 is newer than this version of the app supports (2)"));
    EXPECT_FALSE(db.isOpen());
    sqlite::Connection check = raw();
    EXPECT_EQ(check.queryInt64("PRAGMA user_version"), 3);
    EXPECT_TRUE(schemaObjects(check).empty());
}

// The child process gets the scratch folder and an id, and prints "written" once it has written.
// After it is killed, the recording must be readable with its campaign and status, so the write
// was on disk before the child reported it.
TEST_F(RecordingDatabaseTest, ACommittedRecordingSurvivesAKilledProcess) {
    QProcess child;
    child.setProgram(QStringLiteral(QUILLMARK_BIN_DIR "/db_durability_child"));
    child.setArguments({scratch.path(), QStringLiteral("survivor")});
    child.start();
    ASSERT_TRUE(child.waitForStarted()) << child.errorString().toStdString();

    QByteArray out;
    // Output can arrive in pieces, so it is gathered until a newline appears. waitForReadyRead(-1)
    // waits with no timeout, and it returns false when the child ends before printing.
    while (!out.contains('\n')) {
        ASSERT_TRUE(child.waitForReadyRead(-1))
            << "child ended early: " << child.readAllStandardError().toStdString();
        out += child.readAllStandardOutput();
    }
    ASSERT_EQ(out, "written\n");

    child.kill(); // SIGKILL: no destructors, no close, no checkpoint
    ASSERT_TRUE(child.waitForFinished(-1));
    EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

    RecordingDatabase db;
    const auto recent = test::run(db.getRecentRecordings());
    ASSERT_EQ(recent.size(), 1u);
    EXPECT_EQ(recent[0].id, "survivor");
    EXPECT_EQ(recent[0].campaignId, "campaign-durable");
    EXPECT_EQ(recent[0].status, RecordingStatus::recording);
}

} // namespace
