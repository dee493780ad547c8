/*
 * Resolves the three service base URLs and the HTTP stall timeout from environment variables,
 * falling back to values fixed at build time.
 */
#include "core/app_config.h"

#include <QByteArray>

#include "core/build_info.h"

namespace quillmark {

namespace {
std::string setting(const char *variable, const char *builtIn) {
    std::string value = qEnvironmentVariableIsEmpty(variable) ? std::string(builtIn) : qgetenv(variable).toStdString();
    while (!value.empty() && value.back() == '/') value.pop_back();
    return value;
}
} // namespace

int httpStallTimeoutMs() {
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("QUILLMARK_HTTP_STALL_TIMEOUT_MS", &ok);
    // Text that is not an integer, zero and negative values all give the 60 000 ms default.
    return ok && value > 0 ? value : 60'000;
}

std::string defaultWebAppBaseUrl() { return setting("QUILLMARK_WEB_APP_BASE_URL", build::kDefaultWebAppBaseUrl); }
std::string defaultApiBaseUrl() { return setting("QUILLMARK_API_BASE_URL", build::kDefaultApiBaseUrl); }
std::string defaultAuthBaseUrl() { return setting("QUILLMARK_AUTH_BASE_URL", build::kDefaultAuthBaseUrl); }

} // namespace quillmark
