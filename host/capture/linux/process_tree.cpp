#include "host/capture/linux/process_tree.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmark::capture::linux_audio {

namespace {

std::string procPath(std::uint32_t processId, const char *entry) {
    return "/proc/" + std::to_string(processId) + "/" + entry;
}

// The state letter and parent id from /proc/<pid>/stat. The command name in parentheses may
// itself hold spaces and parentheses, so the fields are read after the last ')'.
bool readStat(std::uint32_t processId, char &state, std::uint32_t &parent) {
    std::ifstream file(procPath(processId, "stat"));
    if (!file) return false;
    std::string line;
    std::getline(file, line);
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(line.substr(close + 1));
    long long parentId = -1;
    if (!(fields >> state >> parentId) || parentId < 0) return false;
    parent = static_cast<std::uint32_t>(parentId);
    return true;
}

} // namespace

std::optional<std::uint32_t> parentProcess(std::uint32_t processId) {
    char state = 0;
    std::uint32_t parent = 0;
    if (!readStat(processId, state, parent)) return std::nullopt;
    return parent;
}

bool processAlive(std::uint32_t processId) {
    if (processId == 0) return false;
    char state = 0;
    std::uint32_t parent = 0;
    return readStat(processId, state, parent) && state != 'Z' && state != 'X' && state != 'x';
}

std::string executableName(std::uint32_t processId) {
    std::vector<char> buffer(PATH_MAX);
    const std::string link = procPath(processId, "exe");
    const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return {};
    std::string path(buffer.data(), static_cast<std::size_t>(length));
    // An executable replaced on disk while running reads as "<path> (deleted)".
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() && path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool ProcessTree::contains(std::uint32_t processId) {
    std::vector<std::uint32_t> chain;
    std::uint32_t current = processId;
    // Bounded: a chain longer than this is not a real process tree.
    for (int depth = 0; depth < 4096 && current != 0; ++depth) {
        if (members_.contains(current)) {
            members_.insert(chain.begin(), chain.end());
            return true;
        }
        if (current == 1) return false;
        chain.push_back(current);
        const std::optional<std::uint32_t> parent = parentProcess(current);
        if (!parent) return false;
        current = *parent;
    }
    return false;
}

} // namespace quillmark::capture::linux_audio
