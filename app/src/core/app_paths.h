#pragma once

#include <QString>

namespace quillmark {

// The per-user folder that holds the database, the settings, the session fallback file, the
// diagnostics log and the recordings. QUILLMARK_APP_SUPPORT_DIR replaces it (tests, portable
// use); otherwise it is "quillmark-recorder" under the XDG data folder, so XDG_DATA_HOME moves it.
QString appSupportDirectory();

// Creates `path` and its missing parents; throws FileSystemError when that fails.
void ensureDirectory(const QString &path);

} // namespace quillmark
