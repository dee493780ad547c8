// Arbitrary values as a stored row of a recording or a segment, in a database of the real schema
// (so SQLite's column types convert them as in the file). The first byte picks the table ('r'
// recordings, anything else segments); then one line per column in table order: "n" NULL,
// "i<digits>" an integer, "r<number>" a real, "b<bytes>" a blob, "t<text>" (or any other first
// character) text; missing lines are NULL. The reader either refuses the row with one of our
// errors or gives a value that survives a write and a second read unchanged.

#include <sqlite3.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite.h"
#include "engine/errors.h"
#include "services/recording_rows.h"

using namespace quillmark;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "manifest_fuzzer: %s\n", what);
    std::abort();
}

sqlite::Connection &database() {
    static sqlite::Connection db = [] {
        sqlite::Connection connection = sqlite::Connection::open(":memory:");
        createRecordingTables(connection);
        return connection;
    }();
    return db;
}

void bindField(sqlite3_stmt *statement, int index, std::string_view field) {
    if (field.empty() || field == "n") {
        sqlite3_bind_null(statement, index);
        return;
    }
    const std::string_view rest = field.substr(1);
    switch (field[0]) {
    case 'i': {
        std::int64_t value = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), value);
        sqlite3_bind_int64(statement, index, value);
        return;
    }
    case 'r':
        sqlite3_bind_double(statement, index, std::strtod(std::string(rest).c_str(), nullptr));
        return;
    case 'b':
        sqlite3_bind_blob(statement, index, rest.data(), int(rest.size()), SQLITE_TRANSIENT);
        return;
    case 't':
        sqlite3_bind_text(statement, index, rest.data(), int(rest.size()), SQLITE_TRANSIENT);
        return;
    default:
        sqlite3_bind_text(statement, index, field.data(), int(field.size()), SQLITE_TRANSIENT);
        return;
    }
}

// Stores the fields as the table's only row; false when SQLite refuses them (a NULL where the
// schema forbids one).
bool storeRow(const std::string &table, std::string_view fields) {
    sqlite::Connection &db = database();
    db.exec("DELETE FROM " + table);
    const int columns = db.prepare("SELECT * FROM " + table).columnCount();
    std::string sql = "INSERT INTO " + table + " VALUES (?";
    for (int i = 1; i < columns; ++i)
        sql += ", ?";
    sql += ")";
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
        fail("cannot prepare the insert");
    for (int index = 1; index <= columns; ++index) {
        const std::size_t end = fields.find('\n');
        bindField(statement, index, fields.substr(0, end));
        fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 1);
    }
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return false;
    if (rc != SQLITE_DONE) fail("cannot insert the row");
    return true;
}

template <typename Read> auto readAll(const std::string &table, Read read) {
    sqlite::Statement statement = database().prepare("SELECT * FROM " + table);
    return read(statement);
}

template <typename Value, typename Read, typename Write>
void check(const std::string &table, std::string_view fields, Read read, Write write) {
    if (!storeRow(table, fields)) return;
    std::vector<Value> values;
    try {
        values = readAll(table, read);
    } catch (const Error &) {
        return;
    }
    if (values.size() != 1) fail("one row read as another number of values");
    database().exec("DELETE FROM " + table);
    write(database(), values.front());
    if (readAll(table, read) != values) fail("a value changed in a write and a second read");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view fields(reinterpret_cast<const char *>(data) + 1, size - 1);
    if (data[0] == 'r') {
        check<RecordingManifest>(
            "recordings", fields, [](sqlite::Statement &s) { return readManifests(s); },
            writeRecordingRow);
    } else {
        check<RecordingSegment>("recording_segments", fields, readSegments, writeSegmentRow);
    }
    return 0;
}
