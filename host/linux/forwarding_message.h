#pragma once

// The hand-over message of the Linux single-instance socket (laid out in host/single_instance.h),
// apart from the socket so that the reading can be driven with any bytes.

#include <QByteArray>
#include <QByteArrayView>

#include <string>

#include "host/link_text.h"

namespace quillmark::host {

inline constexpr qsizetype kForwardHeaderBytes = 8;

// What a second launch sends for `link`.
QByteArray forwardingMessage(const std::string &link);

// What the bytes received so far on one connection amount to: too few to tell yet, a link the
// window takes (it passes isLink), or a refusal. Bytes after a complete message are ignored.
struct ForwardedLink {
    enum class State { incomplete, accepted, refused };
    State state = State::incomplete;
    std::string link = {};                       // when accepted
    qsizetype bytesNeeded = kForwardHeaderBytes; // when incomplete: the header, then the message
};
ForwardedLink readForwardingMessage(QByteArrayView received);

} // namespace quillmark::host
