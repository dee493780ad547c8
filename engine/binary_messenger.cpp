/*
 * Implements the bus between the two endpoints. Each endpoint owns a QObject context, and Qt
 * queues deliveries to that context's thread. The callback form of send hands the message to the
 * peer's deliver, which queues the handler call with a shared BinaryReply::State. Answering, or
 * dropping every copy of the reply, queues the sender's callback through State::post. The
 * coroutine form of send wraps the callback form in an awaiter.
 */
#include "engine/binary_messenger.h"

#include <QMetaObject>
#include <QPointer>
#include <QThread>

#include <coroutine>
#include <utility>

#include "engine/channel_log.h"

Q_LOGGING_CATEGORY(lcChannels, "quillmark.channels")

namespace quillmark {

namespace detail {
// Must be called inside a catch block, because it rethrows the active exception to read its text.
// With no active exception, `throw;` calls std::terminate.
std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}
} // namespace detail

// ---------------------------------------------------------------------------------------------
// BinaryReply

struct BinaryReply::State {
    std::string channel;
    ReplyCallback onReply;
    QPointer<QObject> context; // the sender's endpoint; gone with the bus
    bool sent = false;

    State(std::string channel, ReplyCallback onReply, QObject *context)
        : channel(std::move(channel)), onReply(std::move(onReply)), context(context) {}

    ~State() {
        // Destroying the state without an answer posts the empty reply. This is how an unhandled
        // or unanswered message, including the early return in deliver, reaches the sender as
        // nullopt.
        if (!sent) post(std::nullopt);
    }

    void post(std::optional<Bytes> reply) {
        // sent is set before the checks, so later replies are ignored even when nothing was
        // posted. onReply is moved into the lambda, so at most one post can carry it.
        sent = true;
        // Nothing is queued when there is no callback or when the sender's context has been
        // destroyed.
        if (!onReply || context.isNull()) return;
        QMetaObject::invokeMethod(
            context.data(),
            [callback = std::move(onReply), reply = std::move(reply), channel = channel]() mutable {
                try {
                    callback(std::move(reply));
                } catch (...) {
                    qCWarning(lcChannels).noquote() << "reply callback on channel" << QString::fromStdString(channel)
                                                    << "threw:"
                                                    << QString::fromStdString(detail::currentExceptionText());
                }
            },
            Qt::QueuedConnection);
    }
};

BinaryReply::BinaryReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
BinaryReply::~BinaryReply() = default;
BinaryReply::BinaryReply(const BinaryReply &other) = default;
BinaryReply::BinaryReply(BinaryReply &&other) noexcept = default;
BinaryReply &BinaryReply::operator=(const BinaryReply &other) = default;
BinaryReply &BinaryReply::operator=(BinaryReply &&other) noexcept = default;

void BinaryReply::operator()(std::optional<Bytes> reply) const {
    // A moved-from BinaryReply has no state and does nothing.
    if (!state_) return;
    if (state_->sent) {
        qCWarning(lcChannels).noquote() << "a second reply on channel" << QString::fromStdString(state_->channel)
                                        << "was ignored";
        return;
    }
    state_->post(std::move(reply));
}

bool BinaryReply::wasSent() const noexcept { return state_ && state_->sent; }

// ---------------------------------------------------------------------------------------------
// BinaryMessenger

BinaryMessenger::BinaryMessenger() : context_(std::make_unique<QObject>()) {}
BinaryMessenger::~BinaryMessenger() = default;

void BinaryMessenger::setMessageHandler(const std::string &channel, MessageHandler handler) {
    if (handler) {
        // Stored as a shared_ptr to const so that deliver can keep a running handler alive while
        // it replaces itself.
        handlers_[channel] = std::make_shared<const MessageHandler>(std::move(handler));
    } else {
        handlers_.erase(channel);
    }
}

bool BinaryMessenger::hasMessageHandler(const std::string &channel) const { return handlers_.contains(channel); }

void BinaryMessenger::send(const std::string &channel, Bytes message, ReplyCallback onReply) {
    Q_ASSERT_X(QThread::currentThread() == context_->thread(), "BinaryMessenger::send",
               "channels are used on the thread that created the bus");
    // peer_ is set only by MessageBus. This endpoint's context goes along as the reply context, so
    // the reply comes back to this side's thread.
    peer_->deliver(channel, std::move(message), std::move(onReply), context_.get());
}

void BinaryMessenger::deliver(const std::string &channel, Bytes message, ReplyCallback onReply,
                              QObject *replyContext) {
    // The lambda captures a raw this. Qt discards posted events still queued for a destroyed
    // QObject, and context_ dies with the messenger.
    QMetaObject::invokeMethod(
        context_.get(),
        [this, channel, message = std::move(message), onReply = std::move(onReply), replyContext]() mutable {
            // The reply is built before the lookup, so the early return below still answers
            // through the State destructor.
            BinaryReply reply(std::make_shared<BinaryReply::State>(channel, std::move(onReply), replyContext));
            const auto found = handlers_.find(channel);
            if (found == handlers_.end()) return; // the unanswered reply goes back empty
            // Held here so that a handler replacing itself does not destroy the running function.
            const std::shared_ptr<const MessageHandler> handler = found->second;
            try {
                (*handler)(message, reply);
            } catch (...) {
                qCWarning(lcChannels).noquote() << "handler for channel" << QString::fromStdString(channel)
                                                << "threw:" << QString::fromStdString(detail::currentExceptionText());
            }
        },
        Qt::QueuedConnection);
}

namespace {
// Kept a named local of the coroutine and free of owned strings: GCC 12 mishandles class
// temporaries with std::string members inside co_await expressions (bad free under ASan).
struct ReplyAwaiter {
    BinaryMessenger *messenger;
    const std::string *channel;
    Bytes *message;
    std::optional<Bytes> reply;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> waiter) {
        // The callback runs from the event loop, so the coroutine is never resumed inside
        // await_suspend. The captured this stays valid because the awaiter lives in the suspended
        // frame.
        messenger->send(*channel, std::move(*message), [this, waiter](std::optional<Bytes> received) {
            reply = std::move(received);
            waiter.resume();
        });
    }
    std::optional<Bytes> await_resume() { return std::move(reply); }
};
} // namespace

QCoro::Task<std::optional<Bytes>> BinaryMessenger::send(std::string channel, Bytes message) {
    // The awaiter points at the parameters held in the coroutine frame; they live until the
    // coroutine finishes. If no reply ever arrives, the task never completes.
    ReplyAwaiter awaiter{this, &channel, &message, std::nullopt};
    co_return co_await awaiter;
}

// ---------------------------------------------------------------------------------------------
// MessageBus

MessageBus::MessageBus() : host_(new BinaryMessenger), app_(new BinaryMessenger) {
    // Each endpoint sends to the other. Both are constructed before either is wired, and neither
    // is usable before this.
    host_->peer_ = app_.get();
    app_->peer_ = host_.get();
}

MessageBus::~MessageBus() = default;

} // namespace quillmark
