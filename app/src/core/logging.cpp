/*
 * Defines the declared categories under the "quillmark." prefix, each enabled from info level up,
 * so debug lines stay off until logging rules enable them.
 */
#include "core/logging.h"

Q_LOGGING_CATEGORY(lcCore, "quillmark.core", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDb, "quillmark.db", QtInfoMsg)
Q_LOGGING_CATEGORY(lcSettings, "quillmark.settings", QtInfoMsg)
Q_LOGGING_CATEGORY(lcTelemetry, "quillmark.telemetry", QtInfoMsg)
Q_LOGGING_CATEGORY(lcHttp, "quillmark.http", QtInfoMsg)
Q_LOGGING_CATEGORY(lcAuth, "quillmark.auth", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUpload, "quillmark.upload", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCapture, "quillmark.capture", QtInfoMsg)
Q_LOGGING_CATEGORY(lcUpdate, "quillmark.update", QtInfoMsg)
