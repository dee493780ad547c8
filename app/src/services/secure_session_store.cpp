/*
 * Keeps the signed-in session in the secure storage under six keys, with a protected file in the
 * application-support folder as a fallback. read uses the file only when the secure read throws or
 * lacks a required value. write uses the file only when a secure write throws, and a full secure
 * write deletes the file. clear empties the storage and then always deletes the file. Storage
 * failures are logged and swallowed; a failed file write or delete propagates.
 */
#include "services/secure_session_store.h"

#include <QFile>
#include <QFileInfo>

#include <array>

#include "core/app_paths.h"
#include "core/logging.h"
#include "engine/errors.h"
#include "services/session_file.h"

namespace quillmark {

namespace {

constexpr const char *kBaseUrl = "quillmark.base_url";
constexpr const char *kAuthBaseUrl = "quillmark.axion_auth_base_url";
constexpr const char *kToken = "quillmark.token";
constexpr const char *kRefreshToken = "quillmark.refresh_token";
constexpr const char *kUserId = "quillmark.user_id";
constexpr const char *kEmail = "quillmark.email";
// 1024 * 1024 = 1048576 bytes, both the size limit and the most that is read.
constexpr qint64 kMaxSessionFileBytes = 1024 * 1024;

// The texts of plug-in failures name what failed, never a stored value.
void debugLine(const char *prefix, const std::exception &error) {
    qCInfo(lcAuth).noquote() << QString::fromUtf8(prefix) + QString::fromUtf8(error.what());
}

} // namespace

SecureSessionStore::SecureSessionStore(SecureStorage &storage,
                                       const SessionFileProtection &protection)
    : storage_(storage), protection_(protection) {}

QString SecureSessionStore::fallbackFile() const {
    return appSupportDirectory() + QStringLiteral("/quillmark_session.json");
}

QCoro::Task<std::optional<AuthSession>> SecureSessionStore::readSecure() {
    // Slot i holds the value of keys[i], and the binding below unpacks the slots in this key
    // order, so both arrays must keep the same order.
    std::array<std::optional<std::string>, 6> values;
    const std::array<const char *, 6> keys{kBaseUrl,      kAuthBaseUrl, kToken,
                                           kRefreshToken, kUserId,      kEmail};
    // Each read is awaited before the next starts, so the first one that throws ends the whole
    // read.
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto read = storage_.read(keys[i]);
        values[i] = co_await std::move(read);
    }
    const auto &[baseUrl, authBaseUrl, token, refreshToken, userId, email] = values;
    // The base URL, token, user id and email are required. A missing auth base URL becomes an
    // empty string, and the refresh token stays optional.
    if (!baseUrl || !token || !userId || !email) co_return std::nullopt;
    co_return AuthSession{*baseUrl, authBaseUrl.value_or(""), *token, refreshToken, *userId,
                          *email};
}

QCoro::Task<std::optional<AuthSession>> SecureSessionStore::read() {
    std::optional<AuthSession> session;
    bool failed = false;
    try {
        auto secure = readSecure();
        session = co_await std::move(secure);
    } catch (const std::exception &e) {
        debugLine("Quillmark Recorder secure storage read failed, falling back to file: ", e);
        failed = true;
    }
    // The file is tried both when the secure read threw and when it found no complete session.
    if (session && !failed) co_return session;
    try {
        co_return readFallbackSession();
    } catch (const FileSystemError &e) {
        // Unreadable is not damaged: the file stays where it is, the user signs in again.
        debugLine("Quillmark Recorder cannot read the session file; signed out: ", e);
    } catch (const std::exception &e) {
        // A damaged file must not stop the start: it is kept aside (never trusted again) and
        // the user is asked to sign in.
        const QString path = fallbackFile();
        const QString aside = path + QStringLiteral(".damaged");
        // QFile::rename does not replace an existing target, so an older set-aside copy is removed
        // first.
        QFile::remove(aside);
        const bool moved = QFile::rename(path, aside);
        debugLine(moved ? "Quillmark Recorder set the damaged session file aside as quillmark_session.json.damaged; "
                          "signed out: "
                        : "Quillmark Recorder ignores the damaged session file; signed out: ",
                  e);
    }
    co_return std::nullopt;
}

QCoro::Task<> SecureSessionStore::writeSecure(AuthSession session) {
    // The pointers refer to the coroutine's own copy of session, which lives in its frame and
    // stays valid across the awaits.
    const std::array<std::pair<const char *, const std::string *>, 3> first{
        {{kBaseUrl, &session.baseUrl},
         {kAuthBaseUrl, &session.axionAuthBaseUrl},
         {kToken, &session.token}}};
    for (const auto &[key, value] : first) {
        auto write = storage_.write(key, *value);
        co_await std::move(write);
    }
    if (session.refreshToken) {
        auto write = storage_.write(kRefreshToken, *session.refreshToken);
        co_await std::move(write);
    } else {
        auto remove = storage_.remove(kRefreshToken);
        co_await std::move(remove);
    }
    auto writeUser = storage_.write(kUserId, session.userId);
    co_await std::move(writeUser);
    auto writeEmail = storage_.write(kEmail, session.email);
    co_await std::move(writeEmail);
    // This runs only after every write succeeded, so if a write throws, the file remains as the
    // copy in use.
    deleteFallbackSession();
}

QCoro::Task<> SecureSessionStore::write(AuthSession session) {
    bool failed = false;
    try {
        // session is passed by copy because it is still needed for the fallback write.
        auto secure = writeSecure(session);
        co_await std::move(secure);
    } catch (const std::exception &e) {
        debugLine("Quillmark Recorder secure storage write failed, falling back to file: ", e);
        failed = true;
    }
    // Errors from the file write are not caught and reach the caller.
    if (failed) writeFallbackSession(session);
}

QCoro::Task<> SecureSessionStore::clear() {
    try {
        auto removeAll = storage_.removeAll();
        co_await std::move(removeAll);
    } catch (const std::exception &e) {
        debugLine("Quillmark Recorder secure storage clear failed: ", e);
    }
    // This runs even when the storage could not be emptied. A failure to delete propagates.
    deleteFallbackSession();
}

std::optional<AuthSession> SecureSessionStore::readFallbackSession() const {
    const QString path = fallbackFile();
    // The file is missing in the normal case, so this returns early. openRegularFile also reports
    // missing if the file vanishes in between.
    if (!QFileInfo::exists(path)) return std::nullopt;
    QFile file(path);
    switch (openRegularFile(file)) {
    case OpenedFile::opened:
        break;
    case OpenedFile::missing:
        return std::nullopt;
    case OpenedFile::notRegular:
        // Not something we wrote: set aside like a damaged session.
        throw FormatError("The session file is not a regular file");
    case OpenedFile::failed:
        throw FileSystemError("Cannot open file", path.toStdString(), errno);
    }
    // A session is a few hundred bytes; anything far larger is not one (and is not read whole).
    if (file.size() > kMaxSessionFileBytes) {
        throw FormatError("The session file is " + std::to_string(file.size()) + " bytes, too large to be a session");
    }
    // The file's bytes go through the protection before parsing, and any error from either step
    // propagates to read.
    return sessionFromFileText(protection_.unprotect(file.read(kMaxSessionFileBytes)));
}

void SecureSessionStore::writeFallbackSession(const AuthSession &session) const {
    const std::string text = sessionFileText(session);
    protection_.writeFile(fallbackFile(), protection_.protect(QByteArray::fromStdString(text)));
}

void SecureSessionStore::deleteFallbackSession() const {
    const QString path = fallbackFile();
    // No file means nothing to delete, which is not an error.
    if (!QFileInfo::exists(path)) return;
    QFile file(path);
    if (!file.remove()) {
        throw FileSystemError("Cannot delete file: " + file.errorString().toStdString(),
                              path.toStdString());
    }
}

} // namespace quillmark
