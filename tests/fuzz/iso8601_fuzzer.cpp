// Feeds arbitrary text to the ISO-8601 reader: it must either throw FormatError or give an
// instant that survives a write and a second read unchanged.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/timestamp.h"
#include "engine/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    quillmark::Timestamp parsed;
    try {
        parsed = quillmark::parseIso8601(text);
    } catch (const quillmark::FormatError &) {
        return 0;
    }
    if (quillmark::parseIso8601(quillmark::formatIso8601(parsed)) != parsed) std::abort();
    return 0;
}
