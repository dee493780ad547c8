#pragma once

#include <QByteArray>

#include <optional>
#include <string>

#include "models/auth_session.h"

namespace quillmark {

// The session fallback file's content once unprotected: a JSON object of strings. An object
// without every required member is no session (nullopt); anything else that is not such an
// object throws FormatError or TypeError, and the store sets the file aside as damaged.
std::optional<AuthSession> sessionFromFileText(const QByteArray &text);

// The JSON text the store protects and writes; sessionFromFileText reads it back unchanged.
std::string sessionFileText(const AuthSession &session);

} // namespace quillmark
