/*
 * Formats a status code as hexadecimal text; sixteen bytes hold "0x", eight digits and the
 * terminator.
 */
#include "host/capture/capture_status.h"

#include <cstdio>

namespace quillmark::capture {

std::string formatStatus(StatusCode code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(code));
    return text;
}

} // namespace quillmark::capture
