#pragma once

// Named message routes between the host and the application library.
//
// A MessageBus (one per process) joins two BinaryMessenger endpoints: the host's and the
// application library's. A message sent from one endpoint reaches the handler registered under
// the channel's name on the *other* endpoint, so both sides may use the same channel name (an
// event channel does: calls go one way and events the other).
//
// Delivery rules, all on the thread that owns the bus (the UI thread):
// - The handler runs later, from the event loop, never inside send(). It is looked up when the
//   message is delivered; with none registered the sender gets an empty reply (std::nullopt).
// - The reply reaches the sender later, from the event loop, never inside the reply call.
// - A handler answers exactly once. A second answer is ignored with a warning. A handler that
//   lets go of every copy of its reply without answering sends an empty reply.
// - Messages and replies are delivered in the order they were sent.
// - Nothing is delivered once the bus is gone; a reply still outstanding then never arrives.
// - A handler or reply callback that throws is logged; the exception goes no further.

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/engine_export.h"
#include "engine/standard_codec.h"

namespace quillmark {

class BinaryMessenger;

// The answer a handler owes for one message. Copies share the same answer.
class QUILLMARK_ENGINE_EXPORT BinaryReply {
public:
    ~BinaryReply();
    BinaryReply(const BinaryReply &other);
    BinaryReply(BinaryReply &&other) noexcept;
    BinaryReply &operator=(const BinaryReply &other);
    BinaryReply &operator=(BinaryReply &&other) noexcept;

    // std::nullopt is the empty reply ("nobody handles this").
    void operator()(std::optional<Bytes> reply) const;
    bool wasSent() const noexcept;

private:
    friend class BinaryMessenger;
    struct State;
    explicit BinaryReply(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

using MessageHandler = std::function<void(const Bytes &message, BinaryReply reply)>;
using ReplyCallback = std::function<void(std::optional<Bytes> reply)>;

class QUILLMARK_ENGINE_EXPORT BinaryMessenger {
public:
    BinaryMessenger(const BinaryMessenger &) = delete;
    BinaryMessenger &operator=(const BinaryMessenger &) = delete;
    ~BinaryMessenger();

    // Replaces the handler for `channel` on this endpoint; an empty handler removes it.
    void setMessageHandler(const std::string &channel, MessageHandler handler);
    bool hasMessageHandler(const std::string &channel) const;

    // Sends to the other endpoint. `onReply` (may be empty) runs later with the reply.
    void send(const std::string &channel, Bytes message, ReplyCallback onReply);
    QCoro::Task<std::optional<Bytes>> send(std::string channel, Bytes message);

private:
    friend class MessageBus;
    friend class BinaryReply;
    BinaryMessenger();
    void deliver(const std::string &channel, Bytes message, ReplyCallback onReply, QObject *replyContext);

    BinaryMessenger *peer_ = nullptr;
    std::unique_ptr<QObject> context_;
    std::map<std::string, std::shared_ptr<const MessageHandler>, std::less<>> handlers_;
};

// The two connected endpoints. The host keeps the bus and hands app() to the library.
class QUILLMARK_ENGINE_EXPORT MessageBus {
public:
    MessageBus();
    MessageBus(const MessageBus &) = delete;
    MessageBus &operator=(const MessageBus &) = delete;
    ~MessageBus();

    BinaryMessenger &host() noexcept { return *host_; }
    BinaryMessenger &app() noexcept { return *app_; }

private:
    std::unique_ptr<BinaryMessenger> host_;
    std::unique_ptr<BinaryMessenger> app_;
};

} // namespace quillmark
