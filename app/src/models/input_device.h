#pragma once

#include <string>

namespace quillmark {

// One microphone the user can record from.
struct InputDevice {
    std::string id;    // the sound system's name for it, passed back when recording
    std::string label; // what the user sees

    bool operator==(const InputDevice &) const = default;
};

} // namespace quillmark
