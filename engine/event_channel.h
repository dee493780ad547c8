#pragma once

// A stream of events over a named channel, to one listener at a time.
//
// The listening side subscribes with the method call "listen" and unsubscribes with "cancel"
// (both carry the listen arguments) on the channel's name. The streaming side sends each event
// as a message on the same name: a success envelope for an event, an error envelope for an
// error event, an empty message for the end of the stream.
//
// Streaming side (setStreamHandler):
// - "listen" while a stream is active first cancels it (onCancel runs, the old sink goes quiet),
//   then onListen runs with a new sink; the reply is null, or the PlatformException onListen
//   threw (any other exception: code "error" with its text).
// - "cancel" silences the sink and runs onCancel; without an active stream it gets the error
//   reply "error" / "No active stream to cancel".
// - endOfStream() ends the stream on both sides; no onCancel follows.
//
// Listening side (listen): the subscription emits event(), error() and done(). A "listen" that
// fails - nobody handles the channel (MissingPluginException) or the handler refused
// (PlatformException) - is reported through error(). The subscription stays until cancelled
// or destroyed; a newer subscription to the same channel on the same endpoint replaces it,
// after which the old one stays silent and sends no "cancel".

#include <QObject>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/binary_messenger.h"
#include "engine/engine_export.h"
#include "engine/value.h"

namespace quillmark {

// Where the streaming side puts events. Copies share the same stream; once the stream is
// cancelled or ended every copy drops what it is given.
class QUILLMARK_ENGINE_EXPORT EventSink {
public:
    EventSink(const EventSink &other);
    EventSink(EventSink &&other) noexcept;
    EventSink &operator=(const EventSink &other);
    EventSink &operator=(EventSink &&other) noexcept;
    ~EventSink();

    void success(const Value &event) const;
    void error(const std::string &code, const std::optional<std::string> &message = std::nullopt,
               const Value &details = {}) const;
    void endOfStream() const;
    bool isActive() const noexcept;

private:
    friend class EventChannel;
    struct State;
    explicit EventSink(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Either callback may throw PlatformException to refuse (it becomes the error reply).
struct StreamHandler {
    std::function<void(const Value &arguments, EventSink sink)> onListen;
    std::function<void(const Value &arguments)> onCancel;
};

class QUILLMARK_ENGINE_EXPORT EventSubscription : public QObject {
    Q_OBJECT
public:
    ~EventSubscription() override;

    // Sends "cancel" and stops all signals. Does nothing the second time.
    void cancel();
    bool isActive() const noexcept { return active_; }
    const std::string &channel() const noexcept { return channel_; }

Q_SIGNALS:
    void event(const quillmark::Value &value);
    // A PlatformException for an error event or a refused listen, a MissingPluginException
    // when nobody handles the channel.
    void error(std::exception_ptr error);
    void done();

private:
    friend class EventChannel;
    EventSubscription(BinaryMessenger &messenger, std::string channel, Value arguments);
    void start();
    void receive(const Bytes &message);
    void detach();

    BinaryMessenger *messenger_;
    std::string channel_;
    Value arguments_;
    bool active_ = true;
};

class QUILLMARK_ENGINE_EXPORT EventChannel {
public:
    EventChannel(std::string name, BinaryMessenger &messenger);
    EventChannel(const EventChannel &) = delete;
    EventChannel &operator=(const EventChannel &) = delete;
    // Silences an active stream's sink (without calling onCancel) and stops answering.
    ~EventChannel();

    const std::string &name() const noexcept { return name_; }

    // Streaming side. A handler with neither callback removes it.
    void setStreamHandler(StreamHandler handler);

    // Listening side. Events start arriving from the event loop after this returns.
    std::unique_ptr<EventSubscription> listen(Value arguments = {});

private:
    struct Server;
    std::string name_;
    BinaryMessenger *messenger_;
    std::shared_ptr<Server> server_;
};

} // namespace quillmark
