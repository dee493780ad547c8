/*
 * Loads and saves RecorderSettings as JSON in the app-support folder. `read` falls back to the
 * defaults for the store's update channel whenever the file is missing, not regular, too large,
 * blank, not a JSON object, or fails to parse. Writes go through `writeChain_`, so they run one
 * after another. Each `writeStep` serializes the settings and replaces the file atomically through
 * QSaveFile.
 */
#include "services/recorder_settings_store.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "core/app_paths.h"
#include "core/logging.h"
#include "engine/errors.h"

namespace quillmark {

namespace {
QString settingsPath() {
    return appSupportDirectory() + QStringLiteral("/recorder_settings.json");
}
} // namespace

RecorderSettingsStore::RecorderSettingsStore(UpdateChannel defaultChannel)
    : defaultChannel_(defaultChannel) {}

// A coroutine only for the callers' sake: it awaits nothing and returns the fixed path.
QCoro::Task<QString> RecorderSettingsStore::settingsFile() const {
    co_return settingsPath();
}

namespace {
// 1 MiB cap on the size that `read` will load.
constexpr qint64 kMaxSettingsBytes = 1024 * 1024;
} // namespace

QCoro::Task<RecorderSettings> RecorderSettingsStore::read() const {
    const QString path = settingsPath();
    const RecorderSettings defaults = RecorderSettings::defaults(defaultChannel_);
    // A missing file is the normal first-run case: the defaults are returned without logging.
    if (!QFileInfo::exists(path)) co_return defaults;
    try {
        QFile file(path);
        // Only a path that exists but is not a regular file, such as a folder, is logged; other
        // open failures fall back silently.
        if (const OpenedFile opened = openRegularFile(file); opened != OpenedFile::opened) {
            if (opened == OpenedFile::notRegular)
                qCWarning(lcCore) << "The settings file is not a regular file; the defaults apply";
            co_return defaults;
        }
        // Settings are a few hundred bytes; a file far larger is damaged and is not read whole.
        if (file.size() > kMaxSettingsBytes) {
            qCWarning(lcCore) << "The settings file is" << file.size() << "bytes; the defaults apply";
            co_return defaults;
        }
        const QByteArray content = file.readAll();
        // An empty or whitespace-only file gives the defaults instead of a parse error.
        if (content.trimmed().isEmpty()) co_return defaults;
        // A parse error throws here, and `fromJson` may also throw; the catch below turns either
        // into the defaults.
        const auto json = nlohmann::ordered_json::parse(content.constData(),
                                                        content.constData() + content.size());
        if (!json.is_object()) co_return defaults;
        co_return RecorderSettings::fromJson(json);
    } catch (const std::exception &) {
        co_return defaults;
    }
}

QCoro::Task<RecorderSettings> RecorderSettingsStore::write(RecorderSettings settings) {
    // The lambda captures its own copy of `settings`, so each queued step writes exactly the value
    // its caller passed, even when several writes are waiting.
    return writeChain_.run([settings] { return writeStep(settings); });
}

QCoro::Task<RecorderSettings> RecorderSettingsStore::writeStep(RecorderSettings settings) {
    const QString path = settingsPath();
    // Creates the folder first, because QSaveFile cannot open a file in a folder that does not
    // exist.
    ensureDirectory(QFileInfo(path).absolutePath());
    const std::string text = settings.toJson().dump(2);
    // Written beside and renamed over, so a crash mid-write never leaves half a file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) ||
        file.write(text.data(), static_cast<qint64>(text.size())) !=
            static_cast<qint64>(text.size()) ||
        !file.commit()) {
        // The error text comes from QSaveFile. Without `commit` its temporary file is discarded,
        // so the old settings file stays as it was.
        throw FileSystemError("Cannot write file: " + file.errorString().toStdString(),
                              path.toStdString());
    }
    qCDebug(lcSettings) << "settings written";
    // Returns the settings it wrote, so a caller can use the result as the current settings.
    co_return settings;
}

} // namespace quillmark
