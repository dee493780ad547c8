/*
 * Runs the preflight checks in a fixed order and returns the first reason that fails. A missing
 * sound server is reported before a missing source, and a dead process before the encoder.
 */
#include "host/capture/capture_preflight.h"

#include <cstdint>

#include "host/capture/app_sources.h"
#include "host/capture/capture_texts.h"

namespace quillmark::capture {

std::optional<std::string> preflightReason(CapturePlatform &platform,
                                           std::optional<std::string_view> sourceId) {
    if (std::optional<std::string> reason = platform.systemCheck()) return reason;
    const std::optional<std::uint32_t> processId =
        sourceId && !sourceId->empty() ? parseSourceId(*sourceId) : std::nullopt;
    if (!processId) return kPickSourceReason;
    if (!platform.processAlive(*processId)) return kSourceGoneReason;
    const EncoderAvailability encoder = platform.aacEncoder();
    // For example: "Linux recorder preflight failed: 0x80004005".
    if (failed(encoder.status)) return preflightFailedPrefix() + formatStatus(encoder.status);
    if (!encoder.available) return noAacEncoderReason();
    return std::nullopt;
}

} // namespace quillmark::capture
