/*
 * Stores recordings and their segments in one SQLite file in the app-support folder.
 * `connection()` opens it lazily on first use: it sets WAL and full sync, then creates or upgrades
 * the schema to version 2 in one transaction. Rows are written whole with INSERT OR REPLACE and
 * read with SELECT *. ColumnMap maps the columns by name and checks each value's type. After
 * reading, `sortByUpdatedAt` puts lists into true time order. Each public operation goes through
 * `connection()`, so a failed open is tried again on the next call.
 */
#include "services/recording_database.h"

#include <QDir>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "core/app_paths.h"
#include "core/logging.h"
#include "core/sqlite.h"
#include "core/timestamp.h"
#include "engine/errors.h"
#include "models/recording_status.h"
#include "services/recording_rows.h"

namespace quillmark {

namespace {

// The full version-2 table. A new file gets this directly; a version-1 file reaches the same
// column set through kUpgradeFromVersion1, with the added columns at the end.
constexpr std::string_view kCreateRecordings = R"(CREATE TABLE recordings (
  id TEXT PRIMARY KEY,
  campaign_id TEXT NOT NULL,
  capture_mode TEXT NOT NULL,
  platform TEXT NOT NULL,
  app_version TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TEXT,
  stopped_at TEXT,
  total_duration_ms INTEGER NOT NULL DEFAULT 0,
  total_bytes INTEGER NOT NULL DEFAULT 0,
  chapter_id TEXT,
  source_display_name TEXT,
  last_sealed_at TEXT,
  assembled_file_path TEXT,
  assembled_byte_length INTEGER,
  assembled_sha256 TEXT,
  failure_message TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))";

// The composite key allows one row per segment index of a recording, so adding the same index
// again replaces that row.
constexpr std::string_view kCreateSegments = R"(CREATE TABLE recording_segments (
  recording_id TEXT NOT NULL,
  segment_index INTEGER NOT NULL,
  file_path TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  byte_length INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  codec TEXT NOT NULL,
  sample_rate INTEGER NOT NULL,
  channel_count INTEGER NOT NULL,
  sealed_at TEXT NOT NULL,
  uploaded_at TEXT,
  verified_at TEXT,
  PRIMARY KEY (recording_id, segment_index)
))";

// The first schema lacked these; they are appended in this order.
constexpr std::array<std::string_view, 5> kUpgradeFromVersion1{
    "ALTER TABLE recordings ADD COLUMN started_at TEXT",
    "ALTER TABLE recordings ADD COLUMN stopped_at TEXT",
    "ALTER TABLE recordings ADD COLUMN assembled_file_path TEXT",
    "ALTER TABLE recordings ADD COLUMN assembled_byte_length INTEGER",
    "ALTER TABLE recordings ADD COLUMN assembled_sha256 TEXT",
};

// Writes every column, so an upsert replaces the whole row. The 19 placeholders are bound by
// position in `writeRecordingRow`.
constexpr std::string_view kUpsertRecording =
    "INSERT OR REPLACE INTO recordings (id, campaign_id, capture_mode, platform, app_version, "
    "status, started_at, stopped_at, total_duration_ms, total_bytes, chapter_id, "
    "source_display_name, last_sealed_at, assembled_file_path, assembled_byte_length, "
    "assembled_sha256, failure_message, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The 12 placeholders are bound by position in `writeSegmentRow`, in this column order.
constexpr std::string_view kAddSegment =
    "INSERT OR REPLACE INTO recording_segments (recording_id, segment_index, file_path, "
    "duration_ms, byte_length, sha256, codec, sample_rate, channel_count, sealed_at, "
    "uploaded_at, verified_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Busy only when another process holds the file (a second copy of the app, a backup tool);
// waiting a little beats failing a write the user cannot repeat.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// --- reading rows ---

// Resolves the columns a conversion needs by name once per statement: `SELECT *` returns them
// in table order, which differs between a fresh file and an upgraded one.
template <typename Field, std::size_t N> class ColumnMap {
public:
    // Looks up every name before the first step. A missing column throws DatabaseError with code 1
    // rather than reading the wrong index later.
    ColumnMap(const sqlite::Statement &statement, std::string_view table,
              const std::array<std::string_view, N> &names)
        : statement_(statement), table_(table), names_(names) {
        for (std::size_t i = 0; i < N; ++i) {
            indexes_[i] = statement.columnIndex(names[i]);
            if (indexes_[i] < 0) {
                throw DatabaseError("no such column: " + std::string(table) + "." +
                                        std::string(names[i]),
                                    1 /* SQLITE_ERROR */);
            }
        }
    }

    // NULL gives nullopt; any other non-text type, such as an integer, throws TypeError naming the
    // table and column.
    std::optional<std::string> optionalText(Field field) const {
        const int column = index(field);
        const sqlite::ColumnType type = statement_.columnType(column);
        if (type == sqlite::ColumnType::null) return std::nullopt;
        if (type != sqlite::ColumnType::text) wrongType(field, type, "text");
        return statement_.columnText(column);
    }

    // The required form: NULL is rejected too, with the same TypeError message.
    std::string text(Field field) const {
        const int column = index(field);
        const sqlite::ColumnType type = statement_.columnType(column);
        if (type != sqlite::ColumnType::text) wrongType(field, type, "text");
        return statement_.columnText(column);
    }

    std::optional<std::int64_t> optionalInteger(Field field) const {
        const int column = index(field);
        const sqlite::ColumnType type = statement_.columnType(column);
        if (type == sqlite::ColumnType::null) return std::nullopt;
        if (type != sqlite::ColumnType::integer) wrongType(field, type, "an integer");
        return statement_.columnInt64(column);
    }

    // NULL throws through `wrongType`, reported as "holds null where an integer is required".
    std::int64_t integer(Field field) const {
        const std::optional<std::int64_t> value = optionalInteger(field);
        if (!value) wrongType(field, sqlite::ColumnType::null, "an integer");
        return *value;
    }

    std::optional<Timestamp> optionalTimestamp(Field field) const {
        const std::optional<std::string> value = optionalText(field);
        if (!value) return std::nullopt;
        return parseIso8601(*value);
    }

    Timestamp timestamp(Field field) const { return parseIso8601(text(field)); }

private:
    // The enum's numeric value is the array position, so the enum order and the names array must
    // match entry for entry.
    int index(Field field) const { return indexes_[static_cast<std::size_t>(field)]; }

    [[noreturn]] void wrongType(Field field, sqlite::ColumnType actual,
                                std::string_view expected) const {
        throw TypeError("Column " + std::string(table_) + "." +
                        std::string(names_[static_cast<std::size_t>(field)]) + " holds " +
                        std::string(sqlite::describe(actual)) + " where " + std::string(expected) +
                        " is required");
    }

    // Holds references only. The statement must outlive the map, and `names_` must refer to a
    // long-lived array such as kRecordingColumns.
    const sqlite::Statement &statement_;
    std::string_view table_;
    const std::array<std::string_view, N> &names_;
    std::array<int, N> indexes_{};
};

// One entry per name in kRecordingColumns, in the same order, because `index` casts the enum to an
// array position.
enum class RecordingColumn {
    id,
    campaignId,
    captureMode,
    platform,
    appVersion,
    status,
    startedAt,
    stoppedAt,
    totalDurationMs,
    totalBytes,
    chapterId,
    sourceDisplayName,
    lastSealedAt,
    assembledFilePath,
    assembledByteLength,
    assembledSha256,
    failureMessage,
    createdAt,
    updatedAt,
};

constexpr std::array<std::string_view, 19> kRecordingColumns{
    "id",
    "campaign_id",
    "capture_mode",
    "platform",
    "app_version",
    "status",
    "started_at",
    "stopped_at",
    "total_duration_ms",
    "total_bytes",
    "chapter_id",
    "source_display_name",
    "last_sealed_at",
    "assembled_file_path",
    "assembled_byte_length",
    "assembled_sha256",
    "failure_message",
    "created_at",
    "updated_at",
};

using RecordingRow = ColumnMap<RecordingColumn, kRecordingColumns.size()>;

// The id, campaign, mode, platform, version, status and both creation times are required; a NULL
// in any of them throws.
RecordingManifest manifestFromRow(const RecordingRow &row) {
    using C = RecordingColumn;
    RecordingManifest m;
    m.id = row.text(C::id);
    m.campaignId = row.text(C::campaignId);
    m.captureMode = captureModeFromDatabase(row.text(C::captureMode));
    m.platform = row.text(C::platform);
    m.appVersion = row.text(C::appVersion);
    m.status = recordingStatusFromDatabase(row.text(C::status));
    m.createdAt = row.timestamp(C::createdAt);
    m.updatedAt = row.timestamp(C::updatedAt);
    m.startedAt = row.optionalTimestamp(C::startedAt);
    m.stoppedAt = row.optionalTimestamp(C::stoppedAt);
    // A NULL total reads as 0 rather than failing.
    m.totalDurationMs = row.optionalInteger(C::totalDurationMs).value_or(0);
    m.totalBytes = row.optionalInteger(C::totalBytes).value_or(0);
    m.chapterId = row.optionalText(C::chapterId);
    m.sourceDisplayName = row.optionalText(C::sourceDisplayName);
    m.lastSealedAt = row.optionalTimestamp(C::lastSealedAt);
    m.assembledFilePath = row.optionalText(C::assembledFilePath);
    m.assembledByteLength = row.optionalInteger(C::assembledByteLength);
    m.assembledSha256 = row.optionalText(C::assembledSha256);
    m.failureMessage = row.optionalText(C::failureMessage);
    return m;
}

// Order must match kSegmentColumns entry for entry.
enum class SegmentColumn {
    recordingId,
    index,
    filePath,
    durationMs,
    byteLength,
    sha256,
    codec,
    sampleRate,
    channelCount,
    sealedAt,
    uploadedAt,
    verifiedAt,
};

constexpr std::array<std::string_view, 12> kSegmentColumns{
    "recording_id", "segment_index", "file_path",     "duration_ms", "byte_length", "sha256",
    "codec",        "sample_rate",   "channel_count", "sealed_at",   "uploaded_at", "verified_at",
};

using SegmentRow = ColumnMap<SegmentColumn, kSegmentColumns.size()>;

// Every segment field except the upload and verification times is required, so a NULL duration or
// size throws TypeError.
RecordingSegment segmentFromRow(const SegmentRow &row) {
    using C = SegmentColumn;
    RecordingSegment s;
    s.recordingId = row.text(C::recordingId);
    s.index = row.integer(C::index);
    s.filePath = row.text(C::filePath);
    s.durationMs = row.integer(C::durationMs);
    s.byteLength = row.integer(C::byteLength);
    s.sha256 = row.text(C::sha256);
    s.codec = row.text(C::codec);
    s.sampleRate = row.integer(C::sampleRate);
    s.channelCount = row.integer(C::channelCount);
    s.sealedAt = row.timestamp(C::sealedAt);
    s.uploadedAt = row.optionalTimestamp(C::uploadedAt);
    s.verifiedAt = row.optionalTimestamp(C::verifiedAt);
    return s;
}

// The queries order by the stored text, which is time order except within one millisecond:
// "….250Z" sorts after "….250117Z". A stable pass on the real instants fixes those few and keeps
// SQLite's order for equal instants; it is skipped when the text order was already right.
template <typename Compare>
void sortByUpdatedAt(std::vector<RecordingManifest> &manifests, Compare compare) {
    // `compare` is std::greater for newest-first lists and std::less for oldest-first ones.
    const auto byUpdatedAt = [&](const RecordingManifest &a, const RecordingManifest &b) {
        return compare(a.updatedAt, b.updatedAt);
    };
    // The O(n) check is usually enough; the stable sort runs only when some rows are out of order.
    if (!std::is_sorted(manifests.begin(), manifests.end(), byUpdatedAt)) {
        std::stable_sort(manifests.begin(), manifests.end(), byUpdatedAt);
    }
}

// An absent time binds as NULL; a present one becomes ISO 8601 text.
std::optional<std::string> formatOptional(const std::optional<Timestamp> &t) {
    if (!t) return std::nullopt;
    return formatIso8601(*t);
}

} // namespace

// --- rows ---

void createRecordingTables(sqlite::Connection &db) {
    // Used only for a file at version 0; upgraded files get their columns from the ALTER
    // statements instead.
    db.exec(kCreateRecordings);
    db.exec(kCreateSegments);
}

// `expected` only reserves capacity; the number of rows returned is whatever the statement yields.
std::vector<RecordingManifest> readManifests(sqlite::Statement &statement, std::size_t expected) {
    const RecordingRow row(statement, "recordings", kRecordingColumns);
    std::vector<RecordingManifest> manifests;
    manifests.reserve(expected);
    // The map keeps a reference to the statement, so each `manifestFromRow` reads the row just
    // stepped to.
    while (statement.step())
        manifests.push_back(manifestFromRow(row));
    return manifests;
}

std::vector<RecordingSegment> readSegments(sqlite::Statement &statement) {
    const SegmentRow row(statement, "recording_segments", kSegmentColumns);
    std::vector<RecordingSegment> segments;
    while (statement.step())
        segments.push_back(segmentFromRow(row));
    return segments;
}

// --- RecordingDatabase ---

RecordingDatabase::RecordingDatabase() = default;
RecordingDatabase::~RecordingDatabase() = default;

// The same path that `connection()` opens, built without opening the database.
QString RecordingDatabase::filePath() {
    return QDir(appSupportDirectory()).filePath(QString::fromLatin1(kFileName));
}

sqlite::Connection &RecordingDatabase::connection() {
    // Once a connection is set it is reused; the setup below runs only until one open succeeds.
    if (db_) return *db_;

    const QString directory = appSupportDirectory();
    ensureDirectory(directory);
    const std::string path = QDir(directory).filePath(QString::fromLatin1(kFileName)).toStdString();

    // Until the end of this function `connection` is a local: any failure closes it and leaves
    // db_ unset, so the next operation tries again from the start.
    auto connection = std::make_unique<sqlite::Connection>(sqlite::Connection::open(path));
    connection->setBusyTimeout(kBusyTimeout);
    // Write-ahead log with a full sync at every commit: a committed row survives both a killed
    // process and a power cut. The journal mode cannot change inside a transaction, so both are
    // set before the schema work. This is also the first read of the file, where SQLite notices
    // a file that is not a database.
    connection->exec("PRAGMA journal_mode = WAL");
    connection->exec("PRAGMA synchronous = FULL");

    // The schema and the version number change together or not at all.
    sqlite::Transaction transaction(*connection);
    // A fresh file reports 0, so a new database and an unversioned one take the same create path.
    const std::int64_t version = connection->queryInt64("PRAGMA user_version");
    if (version > kSchemaVersion) {
        // A newer build wrote this file. Its rows may carry columns this build would drop on
        // the next whole-row write, so it is left untouched.
        throw DatabaseError("schema version " + std::to_string(version) +
                                " is newer than this version of the app supports (" +
                                std::to_string(kSchemaVersion) + "), path = '" + path + "'",
                            1 /* SQLITE_ERROR */);
    }
    // Version 0 creates both tables at version 2. Version 1 runs the five ALTER statements.
    // Example: a version-1 file gains started_at through assembled_sha256, then gets user_version
    // 2.
    if (version == 0) {
        createRecordingTables(*connection);
    } else if (version < kSchemaVersion) {
        for (const std::string_view statement : kUpgradeFromVersion1)
            connection->exec(statement);
    }
    if (version != kSchemaVersion) connection->exec("PRAGMA user_version = 2");
    static_assert(kSchemaVersion == 2, "update the user_version statement above");
    // Lists are read newest first at every start; without the index SQLite sorts the whole
    // table each time. Earlier files of the same version simply gain it.
    connection->exec("CREATE INDEX IF NOT EXISTS recordings_by_updated_at ON recordings (updated_at)");
    // Recovery at start-up and every upload pass look for a few statuses among the whole
    // history; the index spares them a scan of every row.
    connection->exec("CREATE INDEX IF NOT EXISTS recordings_by_status ON recordings (status)");
    // Commits the schema, the version number and the indexes together. A throw before this point
    // leaves the version unchanged.
    transaction.commit();

    // Logged after the commit, so a "Created" or "Upgraded" message means the change is stored.
    if (version == 0) {
        qCDebug(lcDb) << "Created" << path.c_str();
    } else if (version != kSchemaVersion) {
        qCInfo(lcDb) << "Upgraded" << path.c_str() << "from schema version" << version;
    }
    // Only now does the member take ownership; every earlier throw left db_ empty.
    db_ = std::move(connection);
    return *db_;
}

// Forces the lazy open now, so a locked, foreign or newer-version file fails here instead of at
// the first read or write.
QCoro::Task<> RecordingDatabase::open() {
    connection();
    co_return;
}

void writeRecordingRow(sqlite::Connection &db, const RecordingManifest &m) {
    sqlite::Statement statement = db.prepare(kUpsertRecording);
    // The position numbers follow the column list in kUpsertRecording. Optional fields and
    // formatted optional times bind NULL when absent.
    statement.bind(1, m.id)
        .bind(2, m.campaignId)
        .bind(3, captureModeToDatabase(m.captureMode))
        .bind(4, m.platform)
        .bind(5, m.appVersion)
        .bind(6, recordingStatusToDatabase(m.status))
        .bind(7, formatOptional(m.startedAt))
        .bind(8, formatOptional(m.stoppedAt))
        .bind(9, m.totalDurationMs)
        .bind(10, m.totalBytes)
        .bind(11, m.chapterId)
        .bind(12, m.sourceDisplayName)
        .bind(13, formatOptional(m.lastSealedAt))
        .bind(14, m.assembledFilePath)
        .bind(15, m.assembledByteLength)
        .bind(16, m.assembledSha256)
        .bind(17, m.failureMessage)
        .bind(18, formatIso8601(m.createdAt))
        .bind(19, formatIso8601(m.updatedAt));
    statement.run();
}

QCoro::Task<> RecordingDatabase::upsertRecording(RecordingManifest m) {
    writeRecordingRow(connection(), m);
    co_return;
}

// Same pattern for segments; positions follow kAddSegment.
void writeSegmentRow(sqlite::Connection &db, const RecordingSegment &s) {
    sqlite::Statement statement = db.prepare(kAddSegment);
    statement.bind(1, s.recordingId)
        .bind(2, s.index)
        .bind(3, s.filePath)
        .bind(4, s.durationMs)
        .bind(5, s.byteLength)
        .bind(6, s.sha256)
        .bind(7, s.codec)
        .bind(8, s.sampleRate)
        .bind(9, s.channelCount)
        .bind(10, formatIso8601(s.sealedAt))
        .bind(11, formatOptional(s.uploadedAt))
        .bind(12, formatOptional(s.verifiedAt));
    statement.run();
}

QCoro::Task<> RecordingDatabase::addSegment(RecordingSegment s) {
    writeSegmentRow(connection(), s);
    co_return;
}

QCoro::Task<std::vector<RecordingManifest>> RecordingDatabase::getRecentRecordings() {
    sqlite::Connection &db = connection();
    // Sizing the list up front spares the whole history being moved (and paged in) again on
    // every growth step; the count is only a hint.
    const auto expected = db.queryInt64("SELECT count(*) FROM recordings");
    sqlite::Statement statement = db.prepare("SELECT * FROM recordings ORDER BY updated_at DESC");
    std::vector<RecordingManifest> manifests =
        readManifests(statement, static_cast<std::size_t>(std::max<std::int64_t>(expected, 0)));
    sortByUpdatedAt(manifests, std::greater<>{});
    co_return manifests;
}

QCoro::Task<std::vector<RecordingManifest>> RecordingDatabase::getNewestRecordings(int limit) {
    sqlite::Statement statement =
        connection().prepare("SELECT * FROM recordings ORDER BY updated_at DESC LIMIT ?");
    // A negative limit binds 0, which gives an empty list. The reserve is capped at 1024, so a
    // very large limit does not allocate in advance.
    statement.bind(1, static_cast<std::int64_t>(std::max(limit, 0)));
    std::vector<RecordingManifest> manifests =
        readManifests(statement, static_cast<std::size_t>(std::clamp(limit, 0, 1024)));
    sortByUpdatedAt(manifests, std::greater<>{});
    co_return manifests;
}

QCoro::Task<std::vector<RecordingManifest>> RecordingDatabase::getRecordingsForUpload() {
    // Upload passes take the eligible statuses oldest first, so the longest-waiting recording is
    // tried first.
    co_return selectByStatus({std::begin(kUploadEligibleStatuses), std::end(kUploadEligibleStatuses)}, true);
}

QCoro::Task<std::vector<RecordingManifest>>
RecordingDatabase::getRecordingsWithStatus(std::vector<RecordingStatus> statuses) {
    co_return selectByStatus(statuses, false);
}

std::vector<RecordingManifest> RecordingDatabase::selectByStatus(const std::vector<RecordingStatus> &statuses,
                                                                 bool oldestFirst) {
    // An empty status list returns an empty result without touching the database.
    if (statuses.empty()) return {};
    // One placeholder per status. Example: three statuses give "IN (?, ?, ?)", bound from 1 to 3
    // below.
    std::string sql = "SELECT * FROM recordings WHERE status IN (?";
    for (std::size_t i = 1; i < statuses.size(); ++i) sql += ", ?";
    sql += oldestFirst ? ") ORDER BY updated_at ASC" : ") ORDER BY updated_at DESC";
    sqlite::Statement statement = connection().prepare(sql);
    int index = 1;
    for (const RecordingStatus status : statuses) statement.bind(index++, recordingStatusToDatabase(status));
    std::vector<RecordingManifest> manifests = readManifests(statement);
    // The order of the fix-up pass matches the SQL's direction.
    if (oldestFirst) {
        sortByUpdatedAt(manifests, std::less<>{});
    } else {
        sortByUpdatedAt(manifests, std::greater<>{});
    }
    return manifests;
}

QCoro::Task<std::vector<RecordingSegment>>
RecordingDatabase::segmentsForRecording(std::string recordingId) {
    // Returned in segment-index order, which is the order the files are joined in
    // `prepareFinalAudio`.
    sqlite::Statement statement = connection().prepare(
        "SELECT * FROM recording_segments WHERE recording_id = ? ORDER BY segment_index ASC");
    statement.bind(1, recordingId);
    co_return readSegments(statement);
}

QCoro::Task<std::optional<RecordingManifest>>
RecordingDatabase::getRecording(std::string recordingId) {
    sqlite::Statement statement = connection().prepare("SELECT * FROM recordings WHERE id = ?");
    statement.bind(1, recordingId);
    std::vector<RecordingManifest> found = readManifests(statement);
    // id is the primary key, so at most one row is found.
    if (found.empty()) co_return std::nullopt;
    co_return std::move(found.front());
}

QCoro::Task<> RecordingDatabase::deleteRecording(std::string recordingId) {
    sqlite::Connection &db = connection();
    // Both deletes share one transaction, with segments removed before their recording. If either
    // throws, `commit` is never reached.
    sqlite::Transaction transaction(db);
    db.prepare("DELETE FROM recording_segments WHERE recording_id = ?").bind(1, recordingId).run();
    db.prepare("DELETE FROM recordings WHERE id = ?").bind(1, recordingId).run();
    transaction.commit();
    co_return;
}

} // namespace quillmark
