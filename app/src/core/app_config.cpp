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

std::string defaultWebAppBaseUrl() { return setting("QUILLMARK_WEB_APP_BASE_URL", build::kDefaultWebAppBaseUrl); }
std::string defaultApiBaseUrl() { return setting("QUILLMARK_API_BASE_URL", build::kDefaultApiBaseUrl); }
std::string defaultAuthBaseUrl() { return setting("QUILLMARK_AUTH_BASE_URL", build::kDefaultAuthBaseUrl); }

} // namespace quillmark
