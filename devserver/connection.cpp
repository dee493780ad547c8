/*
 * Finds and cuts the socket behind an HTTP request, because the library does not hand it out. TLS
 * connections give their descriptor through the SSL object. Plain connections are found by
 * scanning this process's open descriptors under /proc/self/fd and matching local and peer ports.
 * dropConnection and dropAllConnections then shut those sockets down with shutdown();
 * dropConnection can first arm an abortive close. isLoopbackAddress classifies textual peer
 * addresses for the control API.
 */
#include "connection.h"

#include <httplib.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace quillmark::devserver {

namespace {

// Returns the port in host order for IPv4 and IPv6 addresses. Any other family, such as a Unix
// socket, gives -1, so such sockets never match a request's port.
int portOf(const sockaddr_storage &address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in &>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(address).sin6_port);
    }
    return -1;
}

// Calls `visit` for every socket descriptor of this process with its local and peer port
// (peer -1 for unconnected sockets); stops when `visit` returns true.
void forEachSocket(const std::function<bool(int fd, int localPort, int peerPort)> &visit) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    // The directory stream holds a descriptor of its own, which shows up in the listing and is
    // skipped.
    const int ownFd = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        char *end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Entries such as "." and ".." fail the all-digits parse and are skipped.
        if (end == entry->d_name || *end != '\0' || fd == ownFd) continue;
        struct stat info {};
        if (fstat(static_cast<int>(fd), &info) != 0 || !S_ISSOCK(info.st_mode)) continue;
        sockaddr_storage local{};
        socklen_t localLength = sizeof local;
        if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&local), &localLength) !=
            0) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        // A listening or unconnected socket has no peer, so getpeername fails and the peer port is
        // -1.
        const int peerPort =
            getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0
                ? portOf(peer)
                : -1;
        if (visit(static_cast<int>(fd), portOf(local), peerPort)) break;
    }
    closedir(dir);
}

} // namespace

bool isLoopbackAddress(std::string_view address) {
    const std::string text(address);
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    }
    return false;
}

int connectionSocket(const httplib::Request &request) {
    if (request.ssl != nullptr) return SSL_get_fd(request.ssl);
    int found = -1;
    forEachSocket([&](int fd, int localPort, int peerPort) {
        // The listening socket shares the local port but reports peer -1, so it never matches a
        // real remote port.
        if (localPort != request.local_port || peerPort != request.remote_port) return false;
        found = fd;
        return true;
    });
    return found;
}

bool dropConnection(const httplib::Request &request, bool reset) {
    const int fd = connectionSocket(request);
    if (fd < 0) return false;
    if (reset) {
        // Linger 0 makes the library's close() reset the connection. A client still sending into
        // a plain shutdown faces a zero window until the kernel's FIN-WAIT-2 time-out (a minute)
        // instead of an error at once.
        const linger abort{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    // Only shuts the socket down. The descriptor stays open for the library to close, and the zero
    // linger takes effect at that close.
    return shutdown(fd, SHUT_RDWR) == 0;
}

void dropAllConnections(int localPort) {
    forEachSocket([&](int fd, int port, int peerPort) {
        // Requiring peerPort >= 0 skips the listening socket, which has the same local port.
        if (port == localPort && peerPort >= 0) shutdown(fd, SHUT_RDWR);
        return false;
    });
}

} // namespace quillmark::devserver
