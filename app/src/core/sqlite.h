#pragma once

// A thin RAII layer over the SQLite C API. Every failure throws DatabaseError carrying SQLite's
// message and (extended) result code, plus the SQL or path it happened on. Values always travel
// as bound parameters.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace quillmark::sqlite {

enum class ColumnType { integer, real, text, blob, null };

// "an integer", "a real", "text", "a blob", "NULL": for error messages.
std::string_view describe(ColumnType type);

class Statement {
public:
    Statement(Statement &&other) noexcept;
    Statement &operator=(Statement &&other) noexcept;
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    ~Statement();

    // Parameter indexes start at 1, as in SQLite.
    Statement &bind(int index, std::string_view text);
    Statement &bind(int index, std::int64_t value);
    Statement &bindNull(int index);
    template <typename T> Statement &bind(int index, const std::optional<T> &value) {
        return value ? bind(index, *value) : bindNull(index);
    }

    // Advances to the next row: true when one is ready, false when the statement is done.
    bool step();
    // Steps to the end, for statements that return no rows.
    void run();
    // Makes the statement ready to run again; bindings stay.
    void reset();

    // Column indexes start at 0, as in SQLite. Values are read from the current row.
    int columnCount() const;
    std::string_view columnName(int column) const;
    // The column's index by name, or -1.
    int columnIndex(std::string_view name) const;
    ColumnType columnType(int column) const;
    std::int64_t columnInt64(int column) const;
    std::string columnText(int column) const;

    std::string_view sql() const;

private:
    friend class Connection;
    Statement(sqlite3 *db, sqlite3_stmt *stmt) : db_(db), stmt_(stmt) {}
    [[noreturn]] void fail(int rc) const;

    sqlite3 *db_ = nullptr;
    sqlite3_stmt *stmt_ = nullptr;
};

// Use from one thread at a time.
class Connection {
public:
    // Opens (and with `create`, creates) the file. SQLite reads the file lazily, so a file that
    // is not a database is only reported by the first statement.
    static Connection open(const std::string &path, bool create = true);

    Connection() = default;
    Connection(Connection &&other) noexcept;
    Connection &operator=(Connection &&other) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection();

    bool isOpen() const { return db_ != nullptr; }
    const std::string &path() const { return path_; }
    sqlite3 *handle() const { return db_; }

    Statement prepare(std::string_view sql);
    // Runs one or more statements that take no parameters, discarding any rows.
    void exec(std::string_view sql);
    // The first column of the first row of a parameterless query, e.g. a pragma's value.
    std::int64_t queryInt64(std::string_view sql);
    std::string queryText(std::string_view sql);

    void setBusyTimeout(std::chrono::milliseconds timeout);
    // False while a transaction is open.
    bool isAutocommit() const;

    [[noreturn]] void fail(int rc, const std::string &context) const;

private:
    sqlite3 *db_ = nullptr;
    std::string path_;
};

// BEGIN on construction, ROLLBACK on destruction unless commit() ran.
class Transaction {
public:
    enum class Mode { deferred, immediate, exclusive };

    explicit Transaction(Connection &connection, Mode mode = Mode::immediate);
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction();

    void commit();

private:
    Connection &connection_;
    bool done_ = false;
};

} // namespace quillmark::sqlite
