#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <string>

namespace quillmark {

// SHA-256 of a file as 64 lower-case hexadecimal digits. The file is read in chunks, never
// whole. A file that cannot be opened or read throws FileSystemError.
std::string sha256OfFile(const QString &path);

// The same on a worker thread, so a long recording never blocks the UI while it is hashed.
QCoro::Task<std::string> sha256OfFileInBackground(QString path);

} // namespace quillmark
