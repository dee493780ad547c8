#pragma once

// Logging inside the channel layer; not part of its interface.

#include <QLoggingCategory>

#include <exception>
#include <string>

Q_DECLARE_LOGGING_CATEGORY(lcChannels)

namespace quillmark::detail {
// The text of the exception being handled (call inside a catch block).
std::string currentExceptionText();
} // namespace quillmark::detail
