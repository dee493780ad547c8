#pragma once

#include <QFile>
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

// Whether `path` names a file this program may read for an upload or delete: its folder, with
// every link in it resolved, lies inside the recordings folder of the application-support
// folder, and the file itself is not a link. A stored path is data: an edited or old database
// could name any file of the user's.
bool isOwnRecordingFile(const QString &path);
// The same test for the folder alone: `path` may be a link (deleting removes the link itself).
bool isInRecordingsFolder(const QString &path);

enum class OpenedFile { opened, missing, notRegular, failed };
// Opens one of the small files the program keeps (settings, choices, session) for reading, only
// when it is a regular file: a FIFO or a device in its place would block start-up in open() or
// in a read. `file` is opened on success; errno tells why it failed.
OpenedFile openRegularFile(QFile &file);

} // namespace quillmark
