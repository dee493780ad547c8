#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include "core/serial_chain.h"
#include "models/recorder_settings.h"

namespace quillmark {

// Keeps the update preferences in "recorder_settings.json" in the application-support folder.
class RecorderSettingsStore {
public:
    explicit RecorderSettingsStore(UpdateChannel defaultChannel);

    UpdateChannel defaultChannel() const { return defaultChannel_; }

    QCoro::Task<QString> settingsFile() const;

    // The stored settings; the defaults when the file is missing, empty or unreadable in any
    // way (a damaged file is left as it is and never logged).
    QCoro::Task<RecorderSettings> read() const;

    // Replaces the file with `settings`. Writes happen one at a time in call order, so the last
    // call wins; each caller gets its own write's failure.
    QCoro::Task<RecorderSettings> write(RecorderSettings settings);

private:
    static QCoro::Task<RecorderSettings> writeStep(RecorderSettings settings);

    UpdateChannel defaultChannel_;
    SerialChain writeChain_;
};

} // namespace quillmark
