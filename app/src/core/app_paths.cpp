#include "core/app_paths.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <filesystem>

#include "engine/errors.h"

namespace quillmark {

QString appSupportDirectory() {
    const QString override = qEnvironmentVariable("QUILLMARK_APP_SUPPORT_DIR");
    if (!override.isEmpty()) return QDir::cleanPath(override);
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) throw FileSystemError("Cannot find the application data folder", "");
    return QDir::cleanPath(base + QStringLiteral("/quillmark-recorder"));
}

void ensureDirectory(const QString &path) {
    if (QFileInfo(path).isDir()) return;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path.toStdString()), ec);
    if (ec) throw FileSystemError("Creation failed", path.toStdString(), ec.value());
}

} // namespace quillmark
