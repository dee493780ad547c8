/*
 * Builds and reads the link hand-over message: an 8-byte header of two little-endian 32-bit values
 * (the tag, then the payload size), followed by the link and a zero byte. The header is checked
 * before the payload is awaited, so a wrong tag or an oversized size is refused at once.
 */
#include "host/linux/forwarding_message.h"

#include <QtEndian>

namespace quillmark::host {

QByteArray forwardingMessage(const std::string &link) {
    QByteArray message(kForwardHeaderBytes, '\0');
    qToLittleEndian<quint32>(kForwardTag, message.data());
    // The size counts the trailing zero byte, so a 30-byte link gives 31.
    qToLittleEndian<quint32>(quint32(link.size() + 1), message.data() + 4);
    message.append(link.data(), qsizetype(link.size()));
    message.append('\0');
    return message;
}

ForwardedLink readForwardingMessage(QByteArrayView received) {
    if (received.size() < kForwardHeaderBytes) return {};
    const quint32 tag = qFromLittleEndian<quint32>(received.data());
    const quint32 size = qFromLittleEndian<quint32>(received.data() + 4);
    const bool wellFormed = tag == kForwardTag && size > 0 && size <= kMaxForwardedBytes;
    if (!wellFormed) return {ForwardedLink::State::refused, {}};
    if (received.size() < kForwardHeaderBytes + qsizetype(size))
        return {ForwardedLink::State::incomplete, {}, kForwardHeaderBytes + qsizetype(size)};

    QByteArrayView bytes = received.sliced(kForwardHeaderBytes, qsizetype(size));
    if (bytes.endsWith('\0')) bytes.chop(1);
    std::string link(bytes.data(), std::size_t(bytes.size()));
    if (!isLink(link)) return {ForwardedLink::State::refused, {}};
    return {ForwardedLink::State::accepted, std::move(link)};
}

} // namespace quillmark::host
