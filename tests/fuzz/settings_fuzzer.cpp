// Arbitrary bytes as the settings file: the reader either refuses them with one of our errors
// (the store then uses the defaults) or gives settings that survive a write and a second read.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>

#include "engine/errors.h"
#include "models/recorder_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto json = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
    if (json.is_discarded()) return 0;
    quillmark::RecorderSettings settings;
    try {
        settings = quillmark::RecorderSettings::fromJson(json);
    } catch (const quillmark::Error &) {
        return 0;
    }
    if (quillmark::RecorderSettings::fromJson(settings.toJson()) != settings) std::abort();
    return 0;
}
