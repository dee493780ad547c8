#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/capture/app_sources.h"
#include "host/capture/linux/pulse_client.h"

namespace quillmark::capture::linux_audio {

// The capturable apps among the server's playback streams: one entry per process id (the
// first stream of a process names it), never `ownProcessId`, never a stream without a process
// id. "displayName" is the stream's application name, else the executable's name; "subtitle"
// the executable's name as `executableOf` reads it, else as the stream reports it. A process
// with neither name is left out: it has nothing to show. A process plays when one of its
// streams on `defaultSink` is not paused.
std::vector<AppSourceEntry>
sourcesFromSinkInputs(const std::vector<SinkInputInfo> &inputs, std::uint32_t ownProcessId,
                      const std::function<std::string(std::uint32_t)> &executableOf,
                      std::optional<std::uint32_t> defaultSink = std::nullopt);

} // namespace quillmark::capture::linux_audio
