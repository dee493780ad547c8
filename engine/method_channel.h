#pragma once

// Method calls over a named channel: the caller awaits one result; the handler answers with a
// value, an error (code, message, details) or "not implemented".
//
// On the calling side:
// - a success reply is the call's result;
// - an error reply throws PlatformException{code, message, details};
// - an empty reply (no handler, or the handler answered "not implemented") throws
//   MissingPluginException ("No implementation found for method M on channel C").
//
// The handler lives as long as the MethodChannel that installed it: once that object is gone,
// calls on the name get the empty reply. Handlers run on the UI thread, one at a time.

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/binary_messenger.h"
#include "engine/engine_export.h"
#include "engine/standard_codec.h"
#include "engine/value.h"

namespace quillmark {

// The answer to one call. Answer once; a second answer is ignored with a warning. Destroying
// the result unanswered sends "not implemented".
class QUILLMARK_ENGINE_EXPORT MethodResult {
public:
    explicit MethodResult(BinaryReply reply);
    MethodResult(const MethodResult &) = delete;
    MethodResult &operator=(const MethodResult &) = delete;
    ~MethodResult();

    void success(const Value &result = {});
    void error(const std::string &code, const std::optional<std::string> &message = std::nullopt,
               const Value &details = {});
    void notImplemented();
    bool wasAnswered() const noexcept;

private:
    BinaryReply reply_;
};

using MethodCallHandler = std::function<void(const MethodCall &call, std::unique_ptr<MethodResult> result)>;
// A handler written as a coroutine. Its result is the success reply. Throwing
// PlatformException sends that error; MissingPluginException sends "not implemented"; any other
// std::exception sends the error code "error" with what() as the message and null details.
using AsyncMethodCallHandler = std::function<QCoro::Task<Value>(MethodCall call)>;

class QUILLMARK_ENGINE_EXPORT MethodChannel {
public:
    MethodChannel(std::string name, BinaryMessenger &messenger);
    MethodChannel(const MethodChannel &) = delete;
    MethodChannel &operator=(const MethodChannel &) = delete;
    ~MethodChannel();

    const std::string &name() const noexcept { return name_; }
    BinaryMessenger &messenger() const noexcept { return *messenger_; }

    // Does not depend on this object staying alive while the call is under way.
    QCoro::Task<Value> invokeMethod(std::string method, Value arguments = {}) const;

    // An empty handler removes it. A handler that throws before answering sends the error code
    // "error" with the exception's text.
    void setMethodCallHandler(MethodCallHandler handler);
    // The coroutine stays alive until it finishes, even if the handler is replaced meanwhile.
    void setAsyncMethodCallHandler(AsyncMethodCallHandler handler);

private:
    struct Handler;
    std::string name_;
    BinaryMessenger *messenger_;
    std::shared_ptr<Handler> handler_;
};

} // namespace quillmark
