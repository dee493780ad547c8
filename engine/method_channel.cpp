/*
 * Carries method calls over a BinaryMessenger. invokeOn encodes a call and turns its reply into a
 * value or an exception. setMethodCallHandler installs a messenger handler that decodes each
 * incoming call and passes it, with a MethodResult wrapping the reply, to the user's handler. The
 * async variant wraps a coroutine handler in a plain one that starts answerAsync, which maps the
 * coroutine's outcome onto that MethodResult. The channel holds its handler by shared_ptr, and the
 * messenger handler holds it only weakly.
 */
#include "engine/method_channel.h"

#include <utility>

#include "engine/channel_errors.h"
#include "engine/channel_log.h"

namespace quillmark {

namespace {

// Takes its own copies of the messenger pointer, channel, method and arguments, so the coroutine
// needs nothing from the MethodChannel once it has started.
QCoro::Task<Value> invokeOn(BinaryMessenger *messenger, std::string channel, std::string method, Value arguments) {
    Bytes message = StandardMethodCodec::encodeMethodCall(MethodCall{method, std::move(arguments)});
    const std::optional<Bytes> reply = co_await messenger->send(channel, std::move(message));
    // No reply means nothing handled the call; method "save" on channel "files" throws "No
    // implementation found for method save on channel files".
    if (!reply) throw MissingPluginException::noImplementation(method, channel);
    co_return StandardMethodCodec::decodeEnvelope(*reply);
}

QCoro::Task<> answerAsync(std::shared_ptr<const AsyncMethodCallHandler> handler, MethodCall call,
                          std::unique_ptr<MethodResult> result) {
    try {
        // The shared copy of the handler keeps the callable alive while the coroutine is
        // suspended, even if the channel replaces its handler meanwhile.
        const Value value = co_await (*handler)(std::move(call));
        result->success(value);
    } catch (const PlatformException &e) {
        result->error(e.code(), e.message(), e.details());
    } catch (const MissingPluginException &) {
        // A coroutine that throws MissingPluginException answers with the empty reply, the same as
        // notImplemented().
        result->notImplemented();
    } catch (...) {
        result->error("error", detail::currentExceptionText());
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// MethodResult

MethodResult::MethodResult(BinaryReply reply) : reply_(std::move(reply)) {}
MethodResult::~MethodResult() = default;

void MethodResult::success(const Value &result) { reply_(StandardMethodCodec::encodeSuccessEnvelope(result)); }

void MethodResult::error(const std::string &code, const std::optional<std::string> &message, const Value &details) {
    reply_(StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

// The empty reply is what the calling side turns into MissingPluginException.
void MethodResult::notImplemented() { reply_(std::nullopt); }

bool MethodResult::wasAnswered() const noexcept { return reply_.wasSent(); }

// ---------------------------------------------------------------------------------------------
// MethodChannel

struct MethodChannel::Handler {
    MethodCallHandler call;
};

MethodChannel::MethodChannel(std::string name, BinaryMessenger &messenger)
    : name_(std::move(name)), messenger_(&messenger) {}

MethodChannel::~MethodChannel() = default;

QCoro::Task<Value> MethodChannel::invokeMethod(std::string method, Value arguments) const {
    return invokeOn(messenger_, name_, std::move(method), std::move(arguments));
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
    if (!handler) {
        handler_.reset();
        messenger_->setMessageHandler(name_, nullptr);
        return;
    }
    handler_ = std::make_shared<Handler>(Handler{std::move(handler)});
    messenger_->setMessageHandler(
        name_, [weak = std::weak_ptr<Handler>(handler_), name = name_](const Bytes &message, BinaryReply reply) {
            const std::shared_ptr<Handler> handler = weak.lock();
            if (!handler) return; // the channel is gone: "not implemented"
            MethodCall call;
            try {
                call = StandardMethodCodec::decodeMethodCall(message);
            } catch (const std::exception &e) {
                // A call that cannot be decoded gets the error code "error" with the decoder's
                // text.
                reply(StandardMethodCodec::encodeErrorEnvelope("error", e.what()));
                return;
            }
            try {
                handler->call(call, std::make_unique<MethodResult>(reply));
            } catch (...) {
                const std::string text = detail::currentExceptionText();
                // Only a call not yet answered gets the error reply; otherwise the exception is
                // only logged.
                if (reply.wasSent()) {
                    qCWarning(lcChannels).noquote() << "handler of" << QString::fromStdString(call.method) << "on"
                                                    << QString::fromStdString(name)
                                                    << "threw after answering:" << QString::fromStdString(text);
                } else {
                    reply(StandardMethodCodec::encodeErrorEnvelope("error", text));
                }
            }
        });
}

void MethodChannel::setAsyncMethodCallHandler(AsyncMethodCallHandler handler) {
    if (!handler) {
        setMethodCallHandler(nullptr);
        return;
    }
    auto shared = std::make_shared<const AsyncMethodCallHandler>(std::move(handler));
    setMethodCallHandler([shared](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        // The returned task is not awaited: the coroutine runs on its own and answers through the
        // result it owns.
        answerAsync(shared, call, std::move(result));
    });
}

} // namespace quillmark
