#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace quillmark {

// One desktop application whose audio can be captured.
struct RecorderSource {
    std::string id = {}; // produced by the capture engine, passed back to it as "sourceId"
    std::string displayName = {};
    std::optional<std::string> subtitle = {};

    // Identity is the engine's id alone, so a selection survives a refresh of the source list
    // in which the application's name or subtitle changed.
    friend bool operator==(const RecorderSource &a, const RecorderSource &b) {
        return a.id == b.id;
    }
};

} // namespace quillmark

template <> struct std::hash<quillmark::RecorderSource> {
    std::size_t operator()(const quillmark::RecorderSource &source) const noexcept {
        return std::hash<std::string>{}(source.id);
    }
};
