/*
 * Wraps the SQLite C API in owning Connection and Statement objects and a scoped Transaction.
 * Every failing call ends in throwError. There, a DatabaseError carries SQLite's message, the
 * result code, the main file path and the SQL or other context. A Transaction begins on
 * construction and rolls back in its destructor unless commit succeeded or SQLite already left the
 * transaction.
 */
#include "core/sqlite.h"

#include <sqlite3.h>

#include <limits>
#include <utility>

#include "core/logging.h"
#include "engine/errors.h"

namespace quillmark::sqlite {

namespace {

// The connection's main file, or "" when it has none (yet).
std::string fileOf(sqlite3 *db) {
    // A null connection, or one without a main file name, is reported as "".
    const char *path = db != nullptr ? sqlite3_db_filename(db, "main") : nullptr;
    return path != nullptr ? path : "";
}

[[noreturn]] void throwError(sqlite3 *db, int rc, const std::string &context) {
    // sqlite3_errmsg has the details of the connection's latest failure; when `rc` is not that
    // failure (no connection, or a check of ours) only the code's generic text fits.
    const bool latest =
        db != nullptr && (sqlite3_extended_errcode(db) == rc || sqlite3_errcode(db) == rc);
    // Example: a SQLITE_TOOBIG raised by a length check here, while the connection's last error
    // was something else, gets sqlite3_errstr's generic text rather than that unrelated message.
    std::string message = latest ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    message += " (code " + std::to_string(rc) + ")";
    // The message reads "text (code N), path = '…', context", with empty parts left out.
    if (const std::string path = fileOf(db); !path.empty()) message += ", path = '" + path + "'";
    if (!context.empty()) message += ", " + context;
    throw DatabaseError(message, rc);
}

std::string sqlContext(std::string_view sql) {
    return "sql = '" + std::string(sql) + "'";
}

} // namespace

// Each phrase includes its article where it needs one, so it can be placed in an error sentence as
// is.
std::string_view describe(ColumnType type) {
    switch (type) {
    case ColumnType::integer:
        return "an integer";
    case ColumnType::real:
        return "a real";
    case ColumnType::text:
        return "text";
    case ColumnType::blob:
        return "a blob";
    case ColumnType::null:
        return "NULL";
    }
    return "an unknown value";
}

// --- Statement ---

Statement::Statement(Statement &&other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

// Finalizes its own statement before taking the other's; a self-move changes nothing.
Statement &Statement::operator=(Statement &&other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    // sqlite3_finalize ignores a null pointer, so destroying a moved-from statement does nothing.
    sqlite3_finalize(stmt_);
}

void Statement::fail(int rc) const {
    // throwError never returns, so every fail call throws.
    throwError(db_, rc, sqlContext(sql()));
}

Statement &Statement::bind(int index, std::string_view text) {
    // SQLite takes lengths as int, so longer text fails as SQLITE_TOOBIG before binding.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
        fail(SQLITE_TOOBIG);
    const int rc = sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                     SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement &Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

Statement &Statement::bindNull(int index) {
    const int rc = sqlite3_bind_null(stmt_, index);
    if (rc != SQLITE_OK) fail(rc);
    return *this;
}

// Rows give true and completion gives false; every other code throws, so no value is returned
// after fail.
bool Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(rc);
}

void Statement::run() {
    // Steps to completion and discards any rows.
    while (step()) {
    }
}

void Statement::reset() {
    // sqlite3_reset repeats the last step's error; that one was already thrown.
    sqlite3_reset(stmt_);
}

int Statement::columnCount() const {
    return sqlite3_column_count(stmt_);
}

std::string_view Statement::columnName(int column) const {
    const char *name = sqlite3_column_name(stmt_, column);
    // A null name means SQLite could not allocate it.
    if (name == nullptr) fail(SQLITE_NOMEM);
    return name;
}

// Compares names exactly and returns the first match, or -1 when no column has that name.
int Statement::columnIndex(std::string_view name) const {
    const int count = columnCount();
    for (int i = 0; i < count; ++i) {
        if (columnName(i) == name) return i;
    }
    return -1;
}

ColumnType Statement::columnType(int column) const {
    // Every other code, SQLITE_NULL included, maps to null.
    switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER:
        return ColumnType::integer;
    case SQLITE_FLOAT:
        return ColumnType::real;
    case SQLITE_TEXT:
        return ColumnType::text;
    case SQLITE_BLOB:
        return ColumnType::blob;
    default:
        return ColumnType::null;
    }
}

std::int64_t Statement::columnInt64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::columnText(int column) const {
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt_, column));
    // Asked after the text, so the byte count is that of the converted text. The length is used,
    // so embedded NUL bytes are kept.
    const int size = sqlite3_column_bytes(stmt_, column);
    if (text == nullptr) {
        // NULL, or a conversion that ran out of memory.
        if (sqlite3_errcode(db_) == SQLITE_NOMEM) fail(SQLITE_NOMEM);
        return {};
    }
    return std::string(text, static_cast<std::size_t>(size));
}

std::string_view Statement::sql() const {
    const char *text = sqlite3_sql(stmt_);
    return text != nullptr ? text : "";
}

// --- Connection ---

Connection Connection::open(const std::string &path, bool create) {
    // Harmless when already done; needed before any other call on some builds.
    const int initRc = sqlite3_initialize();
    // There is no connection yet, so only the code's generic text can be given.
    if (initRc != SQLITE_OK) throwError(nullptr, initRc, "initialising SQLite");

    sqlite3 *db = nullptr;
    // A connection is used by one thread at a time, so SQLite need not lock around each call.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    // open_v2 may hand back a handle even when it fails, which is why it is stored before the
    // check.
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    Connection connection;
    connection.db_ = db; // closed by the destructor even when opening failed
    connection.path_ = path;
    if (rc != SQLITE_OK) {
        // A connection that failed to open may not know its file name yet.
        connection.fail(rc, fileOf(db).empty() ? "path = '" + path + "'" : std::string());
    }
    // Reached only after a successful open. Extended codes keep results such as constraint kinds
    // distinct, and throwError compares against them.
    sqlite3_extended_result_codes(db, 1);
    return connection;
}

Connection::Connection(Connection &&other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

Connection &Connection::operator=(Connection &&other) noexcept {
    if (this != &other) {
        // sqlite3_close_v2 accepts a null handle, so a moved-from connection closes nothing.
        sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

Connection::~Connection() {
    // A failed close is only logged, since a destructor must not throw.
    if (db_ != nullptr && sqlite3_close_v2(db_) != SQLITE_OK) {
        qCWarning(lcDb) << "Closing" << path_.c_str() << "failed:" << sqlite3_errmsg(db_);
    }
}

void Connection::fail(int rc, const std::string &context) const {
    throwError(db_, rc, context);
}

Statement Connection::prepare(std::string_view sql) {
    if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        fail(SQLITE_TOOBIG, "statement too long");
    }
    sqlite3_stmt *stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        fail(rc, sqlContext(sql));
    }
    // SQL that is only whitespace or a comment yields no statement. prepare treats that as misuse,
    // while exec skips it. Text after the first statement is ignored here.
    if (stmt == nullptr) fail(SQLITE_MISUSE, "empty statement, " + sqlContext(sql));
    return Statement(db_, stmt);
}

// Prepares and runs each statement in turn, so one string may hold several.
void Connection::exec(std::string_view sql) {
    while (!sql.empty()) {
        sqlite3_stmt *raw = nullptr;
        const char *tail = nullptr;
        const int rc =
            sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(raw);
            fail(rc, sqlContext(sql));
        }
        // tail points just past the statement parsed, so "BEGIN; COMMIT" leaves " COMMIT" for the
        // next pass.
        sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
        if (raw == nullptr) continue; // whitespace or a comment
        Statement(db_, raw).run();
    }
}

std::int64_t Connection::queryInt64(std::string_view sql) {
    Statement statement = prepare(sql);
    // Zero rows throw; rows after the first are ignored.
    if (!statement.step()) fail(SQLITE_ERROR, "no row, " + sqlContext(sql));
    return statement.columnInt64(0);
}

std::string Connection::queryText(std::string_view sql) {
    Statement statement = prepare(sql);
    if (!statement.step()) fail(SQLITE_ERROR, "no row, " + sqlContext(sql));
    return statement.columnText(0);
}

void Connection::setBusyTimeout(std::chrono::milliseconds timeout) {
    const int rc = sqlite3_busy_timeout(db_, static_cast<int>(timeout.count()));
    if (rc != SQLITE_OK) fail(rc, "setting the busy timeout");
}

bool Connection::isAutocommit() const {
    return sqlite3_get_autocommit(db_) != 0;
}

// --- Transaction ---

Transaction::Transaction(Connection &connection, Mode mode) : connection_(connection) {
    // If BEGIN throws, the object is never constructed, so its destructor never tries a rollback.
    switch (mode) {
    case Mode::deferred:
        connection_.exec("BEGIN DEFERRED");
        break;
    case Mode::immediate:
        connection_.exec("BEGIN IMMEDIATE");
        break;
    case Mode::exclusive:
        connection_.exec("BEGIN EXCLUSIVE");
        break;
    }
}

Transaction::~Transaction() {
    // Some errors (a full disk, an I/O error) make SQLite roll back by itself; then there is
    // nothing left to undo.
    if (done_ || connection_.isAutocommit()) return;
    try {
        // Rollback errors are only logged, since this runs in a destructor.
        connection_.exec("ROLLBACK");
    } catch (const std::exception &e) {
        qCWarning(lcDb) << "Rollback failed:" << e.what();
    }
}

void Transaction::commit() {
    connection_.exec("COMMIT");
    // Set only after COMMIT succeeds. If COMMIT throws, the destructor still rolls back unless
    // SQLite has already ended the transaction.
    done_ = true;
}

} // namespace quillmark::sqlite
