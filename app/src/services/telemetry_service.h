#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "core/clock.h"
#include "core/serial_chain.h"
#include "models/telemetry_event.h"

namespace quillmark {

// The local diagnostics log: one compact JSON object per line in diagnostics/telemetry.log.
class TelemetryService {
public:
    TelemetryService(std::string platform, std::string appVersion, const Clock &clock = Clock::system());

    // Appends one line; completes once it is in the file. Lines reach the file in call order,
    // whether or not callers wait. `payload` must be a JSON object (or null for none).
    // A failed append fails this call only: later calls try again.
    QCoro::Task<> track(TelemetryEvent event, nlohmann::ordered_json payload = nullptr);

    void setUser(std::string userId, std::string email);
    void clearUser();

    const std::string &platform() const { return platform_; }
    const std::string &appVersion() const { return appVersion_; }

    // <application-support>/diagnostics
    QCoro::Task<QString> diagnosticsDirectoryPath() const;

private:
    static QCoro::Task<> appendLine(std::string line);

    std::string platform_;
    std::string appVersion_;
    const Clock &clock_;
    std::optional<std::string> userId_;
    std::optional<std::string> email_;
    SerialChain writeChain_;
};

} // namespace quillmark
