#pragma once

#include "engine/value.h"

namespace quillmark {

// What a capture backend reports while a recording runs. The order is fixed; append only.
enum class RecorderRuntimeEventType {
    levelChanged,
    segmentSealed,
    interrupted,
    sourceLost,
    stopped,
    error,
};

struct RecorderRuntimeEvent {
    RecorderRuntimeEventType type{};
    // The backend's payload exactly as emitted, its "type" entry included; keys are strings.
    ValueMap payload = {};

    friend bool operator==(const RecorderRuntimeEvent &, const RecorderRuntimeEvent &) = default;
};

} // namespace quillmark
