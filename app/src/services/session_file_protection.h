#pragma once

#include <QByteArray>
#include <QString>

namespace quillmark {

// Protects the session fallback file for the current user. On Windows the bytes are sealed with
// the user's data protection key; on Linux, which has no such service, the bytes stay as they
// are and the protection is the file itself: owner-only (0600), replaced atomically.
class SessionFileProtection {
public:
    virtual ~SessionFileProtection();
    virtual QByteArray protect(const QByteArray &plain) const = 0;
    // Plain JSON (as an older version wrote it) is returned unchanged; sealed data that cannot be
    // opened for this user throws.
    virtual QByteArray unprotect(const QByteArray &stored) const = 0;
    // Replaces the file's content so that only the current user can read it.
    virtual void writeFile(const QString &path, const QByteArray &content) const;

    static const SessionFileProtection &platform();
};

} // namespace quillmark
