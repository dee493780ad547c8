#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

#include "models/auth_session.h"
#include "services/secure_storage.h"
#include "services/session_file_protection.h"

namespace quillmark {

// Keeps the signed-in session across restarts: in the secure storage, or, when that fails, in
// the protected file "quillmark_session.json" in the application-support folder. Failures of
// the secure storage never reach the caller (a debug line without secrets says what happened);
// failures of the file do.
class SecureSessionStore {
public:
    explicit SecureSessionStore(SecureStorage &storage,
                                const SessionFileProtection &protection = SessionFileProtection::platform());

    QCoro::Task<std::optional<AuthSession>> read();
    QCoro::Task<> write(AuthSession session);
    QCoro::Task<> clear();

    QString fallbackFile() const;

private:
    QCoro::Task<std::optional<AuthSession>> readSecure();
    QCoro::Task<> writeSecure(AuthSession session);
    std::optional<AuthSession> readFallbackSession() const;
    void writeFallbackSession(const AuthSession &session) const;
    void deleteFallbackSession() const;

    SecureStorage &storage_;
    const SessionFileProtection &protection_;
};

} // namespace quillmark
