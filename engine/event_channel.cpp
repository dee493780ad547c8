/*
 * Carries event streams over a BinaryMessenger, one stream per channel name. On the streaming side
 * a Server, reached through a weak pointer from the messenger handler, decodes "listen" and
 * "cancel" calls and gives each listen a fresh shared EventSink::State; clearing that state's
 * active flag is how old sinks are silenced. On the listening side an EventSubscription installs a
 * message handler tied to a HandlerLink and sends "listen". It then turns each incoming envelope
 * into event() or error(), and an empty message into done().
 */
#include "engine/event_channel.h"

#include <QPointer>

#include <utility>

#include "engine/channel_errors.h"
#include "engine/channel_log.h"
#include "engine/standard_codec.h"

namespace quillmark {

// ---------------------------------------------------------------------------------------------
// EventSink

struct EventSink::State {
    BinaryMessenger *messenger;
    std::string channel;
    // Shared by every copy of the sink; once the Server clears it, send drops every message.
    bool active = true;

    void send(Bytes message) {
        // Events expect no reply, so an empty callback is passed.
        if (active) messenger->send(channel, std::move(message), ReplyCallback{});
    }
};

EventSink::EventSink(std::shared_ptr<State> state) : state_(std::move(state)) {}
EventSink::EventSink(const EventSink &other) = default;
EventSink::EventSink(EventSink &&other) noexcept = default;
EventSink &EventSink::operator=(const EventSink &other) = default;
EventSink &EventSink::operator=(EventSink &&other) noexcept = default;
EventSink::~EventSink() = default;

void EventSink::success(const Value &event) const {
    if (isActive()) state_->send(StandardMethodCodec::encodeSuccessEnvelope(event));
}

void EventSink::error(const std::string &code, const std::optional<std::string> &message, const Value &details) const {
    if (isActive()) state_->send(StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

void EventSink::endOfStream() const {
    if (!isActive()) return;
    // The empty message is the end-of-stream marker that receive() on the listening side turns
    // into done(). Clearing active afterwards makes every copy drop later events, and no onCancel
    // runs.
    state_->send(Bytes{});
    state_->active = false;
}

// A moved-from sink has no state and counts as inactive.
bool EventSink::isActive() const noexcept { return state_ && state_->active; }

// ---------------------------------------------------------------------------------------------
// EventChannel, streaming side

struct EventChannel::Server {
    StreamHandler handler;
    // Kept after the stream ends, so streaming() checks its active flag rather than its presence.
    std::shared_ptr<EventSink::State> current; // the sink of the latest listen

    bool streaming() const { return current && current->active; }

    void silence() {
        if (current) current->active = false;
    }

    void handle(BinaryMessenger *messenger, const std::string &channel, const Bytes &message, BinaryReply &reply) {
        MethodCall call;
        try {
            call = StandardMethodCodec::decodeMethodCall(message);
        } catch (const std::exception &e) {
            // A call that cannot be decoded gets the error code "error" with the decoder's text.
            reply(StandardMethodCodec::encodeErrorEnvelope("error", e.what()));
            return;
        }
        if (call.method == "listen") {
            if (streaming()) {
                // The old sink is silenced before onCancel runs, so events it sends while or after
                // cancelling are dropped. A throwing onCancel is only logged, and the new listen
                // still goes ahead.
                silence();
                if (handler.onCancel) {
                    try {
                        handler.onCancel(call.arguments);
                    } catch (...) {
                        qCWarning(lcChannels).noquote() << "cancelling the previous stream on"
                                                        << QString::fromStdString(channel) << "failed:"
                                                        << QString::fromStdString(detail::currentExceptionText());
                    }
                }
            }
            // The new state replaces current before onListen runs, so if onListen throws, answer()
            // silences this new stream and none is left active.
            current = std::make_shared<EventSink::State>(EventSink::State{messenger, channel});
            const auto sink = current;
            answer(reply, [&] {
                if (handler.onListen) handler.onListen(call.arguments, EventSink(sink));
            });
        } else if (call.method == "cancel") {
            // A second cancel, or one after endOfStream, lands here because the flag is already
            // cleared.
            if (!streaming()) {
                reply(StandardMethodCodec::encodeErrorEnvelope("error", std::string("No active stream to cancel")));
                return;
            }
            silence();
            answer(reply, [&] {
                if (handler.onCancel) handler.onCancel(call.arguments);
            });
        } else {
            // Any other method gets the empty reply, which the caller sees as not implemented.
            reply(std::nullopt);
        }
    }

    // Runs a callback and replies null, or with the error it threw. A refused listen leaves
    // no stream behind.
    template <typename Callback>
    void answer(BinaryReply &reply, Callback callback) {
        try {
            callback();
            reply(StandardMethodCodec::encodeSuccessEnvelope(Value()));
        } catch (const PlatformException &e) {
            // silence() acts on current, so a refused listen leaves no active stream.
            silence();
            reply(StandardMethodCodec::encodeErrorEnvelope(e.code(), e.message(), e.details()));
        } catch (...) {
            silence();
            reply(StandardMethodCodec::encodeErrorEnvelope("error", detail::currentExceptionText()));
        }
    }
};

EventChannel::EventChannel(std::string name, BinaryMessenger &messenger)
    : name_(std::move(name)), messenger_(&messenger) {}

EventChannel::~EventChannel() {
    if (server_) server_->silence();
}

void EventChannel::setStreamHandler(StreamHandler handler) {
    // The old stream's sink goes quiet, without onCancel, before the handler is replaced.
    if (server_) server_->silence();
    if (!handler.onListen && !handler.onCancel) {
        server_.reset();
        messenger_->setMessageHandler(name_, nullptr);
        return;
    }
    server_ = std::make_shared<Server>(Server{std::move(handler), nullptr});
    // The lambda captures copies of the messenger pointer and the name rather than this, and holds
    // the Server only weakly. A replaced or destroyed Server therefore handles nothing more.
    messenger_->setMessageHandler(name_, [weak = std::weak_ptr<Server>(server_), messenger = messenger_,
                                          name = name_](const Bytes &message, BinaryReply reply) {
        // Held for the call, so that a callback replacing the handler does not destroy it.
        if (const std::shared_ptr<Server> server = weak.lock()) server->handle(messenger, name, message, reply);
    });
}

// ---------------------------------------------------------------------------------------------
// EventChannel, listening side

namespace {
// Lives exactly as long as the subscription's message handler: when a newer handler replaces
// it, the subscription learns that it no longer receives anything.
struct HandlerLink {
    HandlerLink(QPointer<EventSubscription> subscription, std::function<void()> onDetach)
        : subscription(std::move(subscription)), onDetach(std::move(onDetach)) {}
    HandlerLink(const HandlerLink &) = delete;
    HandlerLink &operator=(const HandlerLink &) = delete;
    // Once start() returns, only the message handler owns the link. It dies when the messenger
    // drops or replaces that handler, and a still-existing subscription is then marked inactive.
    ~HandlerLink() {
        if (subscription && onDetach) onDetach();
    }

    QPointer<EventSubscription> subscription;
    std::function<void()> onDetach;
};
} // namespace

std::unique_ptr<EventSubscription> EventChannel::listen(Value arguments) {
    // The constructor is private, so make_unique cannot reach it. start() runs only once the
    // object exists, so that QPointer can track it.
    std::unique_ptr<EventSubscription> subscription(new EventSubscription(*messenger_, name_, std::move(arguments)));
    subscription->start();
    return subscription;
}

EventSubscription::EventSubscription(BinaryMessenger &messenger, std::string channel, Value arguments)
    : messenger_(&messenger), channel_(std::move(channel)), arguments_(std::move(arguments)) {}

EventSubscription::~EventSubscription() { cancel(); }

void EventSubscription::start() {
    Bytes listenCall = StandardMethodCodec::encodeMethodCall(MethodCall{"listen", arguments_});

    const QPointer<EventSubscription> self(this);
    // The QPointer lets callbacks that outlive the subscription see that it is gone.
    auto link = std::make_shared<HandlerLink>(self, [self] { self->detach(); });
    messenger_->setMessageHandler(channel_, [link](const Bytes &message, BinaryReply) {
        if (link->subscription) link->subscription->receive(message);
    });
    messenger_->send(channel_, std::move(listenCall), [self, channel = channel_](std::optional<Bytes> reply) {
        // A cancelled or replaced subscription reports nothing about its listen.
        if (!self || !self->active_) return;
        if (!reply) {
            Q_EMIT self->error(std::make_exception_ptr(MissingPluginException::noImplementation("listen", channel)));
            return;
        }
        try {
            // A success reply needs nothing more. An error reply makes decodeEnvelope throw, and
            // that exception is passed on through error().
            StandardMethodCodec::decodeEnvelope(*reply);
        } catch (...) {
            Q_EMIT self->error(std::current_exception());
        }
    });
}

void EventSubscription::receive(const Bytes &message) {
    if (!active_) return;
    // An empty message ends the stream: the subscription stops and removes its handler but sends
    // no cancel.
    if (message.empty()) {
        active_ = false;
        messenger_->setMessageHandler(channel_, nullptr);
        Q_EMIT done();
        return;
    }
    std::exception_ptr failure;
    try {
        const Value value = StandardMethodCodec::decodeEnvelope(message);
        Q_EMIT event(value);
        return;
    } catch (...) {
        // The exception_ptr keeps the caught exception alive, so error() is emitted after the
        // catch block has ended.
        failure = std::current_exception();
    }
    Q_EMIT error(failure);
}

// Runs when the handler link dies. It only clears the flag, since the handler is already gone and
// no cancel should be sent.
void EventSubscription::detach() { active_ = false; }

void EventSubscription::cancel() {
    if (!active_) return;
    // Clearing the flag first makes repeated calls do nothing, including the one from the
    // destructor. Removing the handler stops further events before "cancel" goes out with the
    // original listen arguments.
    active_ = false;
    messenger_->setMessageHandler(channel_, nullptr);
    // Failures in encoding or sending are only logged, because the destructor calls cancel().
    try {
        messenger_->send(channel_, StandardMethodCodec::encodeMethodCall(MethodCall{"cancel", arguments_}),
                         [channel = channel_](std::optional<Bytes> reply) {
                             if (!reply) return; // nobody streams there any more
                             try {
                                 StandardMethodCodec::decodeEnvelope(*reply);
                             } catch (...) {
                                 qCWarning(lcChannels).noquote()
                                     << "cancelling the stream on" << QString::fromStdString(channel)
                                     << "failed:" << QString::fromStdString(detail::currentExceptionText());
                             }
                         });
    } catch (...) {
        qCWarning(lcChannels).noquote() << "cannot cancel the stream on" << QString::fromStdString(channel_) << ":"
                                        << QString::fromStdString(detail::currentExceptionText());
    }
}

} // namespace quillmark
