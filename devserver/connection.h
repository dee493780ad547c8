#pragma once

#include <string_view>

namespace httplib {
struct Request;
}

namespace quillmark::devserver {

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback; anything unparsable is not loopback.
bool isLoopbackAddress(std::string_view address);

// The library does not expose a request's socket: TLS requests carry their SSL object, plain ones
// are found among this process's descriptors by their two endpoints. -1 when not found.
int connectionSocket(const httplib::Request &request);

// Cuts the request's connection in both directions, so the client sees it drop mid-exchange.
// `reset` when the client may still be sending its body: the close then resets the connection.
bool dropConnection(const httplib::Request &request, bool reset);

// Shuts down every accepted connection on this local port, so idle keep-alive workers end at once
// when the server stops instead of waiting out their idle time-out.
void dropAllConnections(int localPort);

} // namespace quillmark::devserver
