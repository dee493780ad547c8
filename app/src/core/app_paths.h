#pragma once

#include <QString>

namespace quillmark {

// The per-user folder that holds the database, the settings, the session fallback file, the
// diagnostics log and the recordings. QUILLMARK_APP_SUPPORT_DIR replaces it (tests, portable
// use); otherwise it is "quillmark-recorder" under the XDG data folder, so XDG_DATA_HOME moves it.
QString appSupportDirectory();

// Creates `path` and its missing parents, each new folder readable by the user only (0700);
// throws FileSystemError when that fails. An existing folder is left as it is.
void ensureDirectory(const QString &path);

// Start-up: creates the application-support folder, closes it to other users (0700) when an
// older version left it open, and takes group and other access from the files this program
// keeps directly in it. Recordings and the account's e-mail live there. Throws FileSystemError
// when the folder cannot be created; a permission that cannot be changed is only logged.
void prepareAppSupportDirectory();

} // namespace quillmark
