// Feeds arbitrary bytes to the MP4 duration reader: it must answer (a duration or nothing)
// without reading outside the bytes, and a duration is never negative.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/mp4_duration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const auto ms = quillmark::mp4AudioDurationMs(std::span(data, size));
    if (ms && *ms < 0) std::abort();
    return 0;
}
