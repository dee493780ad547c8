#pragma once

// How a recording and a segment are stored as rows: the part of RecordingDatabase that turns
// values into rows and rows back into values, apart from the file so that it can be driven with
// any row.

#include <cstddef>
#include <vector>

#include "core/sqlite.h"
#include "models/recording_manifest.h"
#include "models/recording_segment.h"

namespace quillmark {

// The tables of a fresh file (schema version RecordingDatabase::kSchemaVersion).
void createRecordingTables(sqlite::Connection &db);

// Writes the whole row, replacing any row with the same id (for a segment: recording id and index).
void writeRecordingRow(sqlite::Connection &db, const RecordingManifest &manifest);
void writeSegmentRow(sqlite::Connection &db, const RecordingSegment &segment);

// Every row a `SELECT *` of the table gives; columns are found by name, since an upgraded file
// has them in another order. A value of the wrong type throws TypeError, a time that does not
// read FormatError, a missing column DatabaseError. Unknown status or capture-mode texts read
// as the defaults. `expected` is only a hint for the list's size.
std::vector<RecordingManifest> readManifests(sqlite::Statement &statement,
                                             std::size_t expected = 0);
std::vector<RecordingSegment> readSegments(sqlite::Statement &statement);

} // namespace quillmark
