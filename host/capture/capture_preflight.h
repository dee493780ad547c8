#pragma once

// The preflight's checks in their order, shared by the recorder channel and the console probe:
// can this system capture app audio at all, is the source a valid id of a running process, is
// there an AAC encoder.

#include <optional>
#include <string>
#include <string_view>

#include "host/capture/capture_platform.h"

namespace quillmark::capture {

// Why a recording of `sourceId` cannot start, or nullopt when it can. No id (or an empty one)
// asks the user to pick a source.
std::optional<std::string> preflightReason(CapturePlatform &platform,
                                           std::optional<std::string_view> sourceId);

} // namespace quillmark::capture
