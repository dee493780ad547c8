#pragma once

// What /proc tells about processes.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace quillmark::capture::linux_audio {

// The parent's process id, or none when the process does not exist.
std::optional<std::uint32_t> parentProcess(std::uint32_t processId);

// The process exists and has not exited (a zombie has).
bool processAlive(std::uint32_t processId);

// The last component of the process's executable path ("pacat"), or "" when it cannot be read.
std::string executableName(std::uint32_t processId);

// The processes of one tree: a root and everything started below it. Children that outlive
// their parent are re-parented by the system, so members seen once are remembered and their
// own children still count.
class ProcessTree {
public:
    explicit ProcessTree(std::uint32_t root) : members_{root} {}
    // Walks up from `processId` through /proc; true when the walk meets a member.
    bool contains(std::uint32_t processId);

private:
    std::unordered_set<std::uint32_t> members_;
};

} // namespace quillmark::capture::linux_audio
