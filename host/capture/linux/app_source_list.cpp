/*
 * Builds the app source list in two passes over the playback streams. The first pass collects
 * processes that have an unpaused stream on the default sink. The second makes one entry for each
 * other process.
 */
#include "host/capture/linux/app_source_list.h"

#include <unordered_set>

namespace quillmark::capture::linux_audio {

std::vector<AppSourceEntry>
sourcesFromSinkInputs(const std::vector<SinkInputInfo> &inputs, std::uint32_t ownProcessId,
                      const std::function<std::string(std::uint32_t)> &executableOf,
                      std::optional<std::uint32_t> defaultSink) {
    std::vector<AppSourceEntry> entries;
    std::unordered_set<std::uint32_t> seen;
    std::unordered_set<std::uint32_t> playing;
    for (const SinkInputInfo &input : inputs) {
        // When no default sink is known, no process counts as playing.
        if (input.processId && !input.corked && defaultSink && input.sink == *defaultSink)
            playing.insert(*input.processId);
    }
    for (const SinkInputInfo &input : inputs) {
        if (!input.processId || *input.processId == ownProcessId) continue;
        const std::uint32_t processId = *input.processId;
        if (!seen.insert(processId).second) continue;
        AppSourceEntry entry{processId, input.applicationName, executableOf(processId),
                             playing.contains(processId)};
        // For example, an empty application name, an unreadable executable and a stream binary
        // "mpv" give both the display name and the subtitle "mpv".
        if (entry.executableName.empty()) entry.executableName = input.processBinary;
        if (entry.displayName.empty()) entry.displayName = entry.executableName;
        if (entry.displayName.empty()) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

} // namespace quillmark::capture::linux_audio
