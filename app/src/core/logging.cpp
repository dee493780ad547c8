#include "core/logging.h"

Q_LOGGING_CATEGORY(lcCore, "quillmark.core")
Q_LOGGING_CATEGORY(lcDb, "quillmark.db")
Q_LOGGING_CATEGORY(lcSettings, "quillmark.settings")
Q_LOGGING_CATEGORY(lcTelemetry, "quillmark.telemetry")
Q_LOGGING_CATEGORY(lcHttp, "quillmark.http")
Q_LOGGING_CATEGORY(lcAuth, "quillmark.auth")
Q_LOGGING_CATEGORY(lcUpload, "quillmark.upload")
Q_LOGGING_CATEGORY(lcCapture, "quillmark.capture")
Q_LOGGING_CATEGORY(lcUpdate, "quillmark.update")
