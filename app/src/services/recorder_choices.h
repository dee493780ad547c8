#pragma once

// What the user chose last time, so a weekly recorder does not pick it again after each start:
// the campaign (with its name, shown before the list loads or while it cannot), the capture
// mode, the app whose audio joins the microphone (by its executable's name: process ids
// change) and the microphone. Kept in "recorder_choices.json" beside the settings file, which
// keeps exactly the members other versions read.

#include <optional>
#include <string>
#include <string_view>

#include "models/campaign_summary.h"

namespace quillmark {

struct RecorderChoices {
    std::optional<CampaignSummary> campaign = {};
    // "micOnly" or "micPlusAppAudio".
    std::optional<std::string> captureMode = {};
    std::optional<std::string> appExecutable = {};
    // The input device's id; none for the system's default.
    std::optional<std::string> microphone = {};

    bool operator==(const RecorderChoices &) const = default;
};

// The file's text: nothing remembered from text that is not a JSON object; members that are
// missing, empty or not text are left out.
RecorderChoices choicesFromText(std::string_view content);
std::string choicesText(const RecorderChoices &choices);

class RecorderChoicesStore {
public:
    // Nothing remembered when the file is missing, damaged or far too large.
    RecorderChoices read() const;
    // Replaces the file in one step; a failure is logged and otherwise ignored (a choice that
    // is not remembered costs a click next time, nothing more).
    void write(const RecorderChoices &choices) const;
};

} // namespace quillmark
