// Arbitrary bytes as what a second launch sends over the single-instance socket. Read the way
// the running window reads a connection (the header first, then the whole message once it is
// there), they must give the same answer as when read at once, and a link taken must be one
// (isLink) that a second launch's own message hands over unchanged.

#include <QByteArrayView>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/linux/forwarding_message.h"

using namespace quillmark::host;

namespace {

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "instance_message_fuzzer: %s\n", what);
    std::abort();
}

bool same(const ForwardedLink &a, const ForwardedLink &b) {
    return a.state == b.state && a.link == b.link &&
           (a.state != ForwardedLink::State::incomplete || a.bytesNeeded == b.bytesNeeded);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArrayView received(reinterpret_cast<const char *>(data), qsizetype(size));
    const ForwardedLink whole = readForwardingMessage(received);

    ForwardedLink header =
        readForwardingMessage(received.first(std::min(received.size(), kForwardHeaderBytes)));
    if (header.state == ForwardedLink::State::incomplete && received.size() >= header.bytesNeeded) {
        const qsizetype needed = header.bytesNeeded;
        if (needed <= kForwardHeaderBytes) fail("a complete header asks for no more bytes");
        const ForwardedLink shorter = readForwardingMessage(received.first(needed - 1));
        if (shorter.state != ForwardedLink::State::incomplete || shorter.bytesNeeded != needed)
            fail("one byte short of a message is not incomplete");
        header = readForwardingMessage(received.first(needed));
        if (header.state == ForwardedLink::State::incomplete)
            fail("a whole message is still incomplete");
    }
    if (!same(header, whole)) fail("reading in steps differs from reading at once");
    if (whole.state == ForwardedLink::State::incomplete && whole.bytesNeeded <= received.size())
        fail("incomplete although the bytes needed are there");

    if (whole.state == ForwardedLink::State::accepted) {
        if (!isLink(whole.link)) fail("took a text that is not a link");
        const ForwardedLink again = readForwardingMessage(forwardingMessage(whole.link));
        if (again.state != ForwardedLink::State::accepted || again.link != whole.link)
            fail("a link taken changed in a second hand-over");
    }

    // The same bytes as the link of a second launch (one too long for the message is refused).
    const std::string link(received.data(), std::size_t(received.size()));
    if (link.size() >= kMaxForwardedBytes) return 0;
    const ForwardedLink sent = readForwardingMessage(forwardingMessage(link));
    if (isLink(link) != (sent.state == ForwardedLink::State::accepted) ||
        (isLink(link) && sent.link != link))
        fail("a link sent is not the link received");
    return 0;
}
