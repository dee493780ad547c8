/*
 * Exercises the in-process message bus and the channel layers built on it: raw byte messages
 * between the host and app messengers, method calls with results, errors and missing handlers,
 * coroutine handlers, event streams with listen and cancel, and how long a registrar keeps its
 * plugins. Replies arrive through the Qt event loop. Tests therefore either await an outcome with
 * test::run or test::failureOf, or spin processUntil until a flag set by a callback changes. Every
 * test builds its own MessageBus, either directly or through the fixture, so handlers registered
 * in one test are not visible in another.
 */
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/binary_messenger.h"
#include "engine/channel_errors.h"
#include "engine/event_channel.h"
#include "engine/method_channel.h"
#include "engine/plugin_registrar.h"
#include "support/test_support.h"

using namespace quillmark;

namespace {

// Runs the event loop until `done` holds; the deadline only keeps a broken test from hanging.
void processUntil(const std::function<bool()> &done) {
    // Ten seconds in milliseconds; each processEvents call below blocks for at most 10 ms, so
    // done() is rechecked often.
    const QDeadlineTimer guard(10000);
    while (!done() && !guard.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // The loop also exits when the deadline passes, so done() is checked once more to tell success
    // from a timeout.
    ASSERT_TRUE(done()) << "the awaited events never came";
}

// Expected text of a missing-handler failure, e.g. ("ping", "quillmark/nobody") gives
// "MissingPluginException(No implementation found for method ping on channel quillmark/nobody)".
std::string missingText(const std::string &method, const std::string &channel) {
    return "MissingPluginException(No implementation found for method " + method + " on channel " + channel + ")";
}

// The log order shows that send returns before the handler runs, and that the reply callback runs
// only after the handler has returned, even though the handler called reply synchronously.
TEST(BinaryMessenger, RunsHandlerAndReplyLaterFromTheEventLoop) {
    MessageBus bus;
    std::vector<std::string> log;
    bus.host().setMessageHandler("echo", [&log](const Bytes &message, BinaryReply reply) {
        log.push_back("handler");
        reply(message);
        log.push_back("handler returned");
    });
    std::optional<Bytes> received;
    bus.app().send("echo", Bytes{1, 2, 3}, [&](std::optional<Bytes> reply) {
        log.push_back("reply");
        received = std::move(reply);
    });
    log.push_back("send returned");

    // All four entries must be in before the order can be compared.
    processUntil([&] { return log.size() == 4; });
    EXPECT_EQ(log, (std::vector<std::string>{"send returned", "handler", "handler returned", "reply"}));
    EXPECT_EQ(received, (Bytes{1, 2, 3}));
    // The host's handlers are not the app's: nothing answers this on the app side.
    EXPECT_EQ(test::run(bus.host().send("echo", Bytes{4})), std::nullopt);
}

// Every way of getting no answer yields std::nullopt on the app side: no handler, a handler that
// never replies, and a handler removed again. Replies also follow two rules: a second reply call
// is ignored, and a reply kept past the handler still delivers later.
TEST(BinaryMessenger, RepliesEmptyWhenNobodyAnswersAndOnlyOnce) {
    MessageBus bus;
    BinaryMessenger &host = bus.host();
    std::vector<BinaryReply> kept;
    host.setMessageHandler("dropped", [](const Bytes &, BinaryReply) {});
    host.setMessageHandler("twice", [](const Bytes &, BinaryReply reply) {
        reply(Bytes{1});
        reply(Bytes{2});
    });
    // The BinaryReply is copied into kept so it outlives the handler call and can be invoked later
    // by the test.
    host.setMessageHandler("later", [&kept](const Bytes &, BinaryReply reply) { kept.push_back(reply); });
    host.setMessageHandler("removed", [](const Bytes &, BinaryReply reply) { reply(Bytes{1}); });
    // Passing nullptr unregisters the handler, so "removed" answers exactly like an unknown
    // channel.
    host.setMessageHandler("removed", nullptr);

    EXPECT_EQ(test::run(bus.app().send("none", Bytes{})), std::nullopt);
    EXPECT_EQ(test::run(bus.app().send("dropped", Bytes{})), std::nullopt);
    EXPECT_EQ(test::run(bus.app().send("removed", Bytes{})), std::nullopt);

    int replies = 0;
    std::optional<Bytes> first;
    bus.app().send("twice", Bytes{}, [&](std::optional<Bytes> reply) {
        ++replies;
        first = std::move(reply);
    });
    std::optional<Bytes> late;
    bus.app().send("later", Bytes{}, [&](std::optional<Bytes> reply) { late = std::move(reply); });
    // Waits until both handlers have run; "later" has run but holds its reply unanswered.
    processUntil([&] { return replies == 1 && kept.size() == 1; });
    // The handler has returned, yet no callback has fired, because the reply is still pending in
    // kept.
    EXPECT_FALSE(late.has_value());
    kept.front()(Bytes{7});
    processUntil([&] { return late.has_value(); });
    EXPECT_EQ(late, (Bytes{7}));
    // The second reply(Bytes{2}) in "twice" produced no second callback, and the first value won.
    EXPECT_EQ(replies, 1);
    EXPECT_EQ(first, (Bytes{1}));
}

// Two channels with the same name on opposite sides of one bus: handlers go on server (host side)
// and calls come from client (app side).
class MethodChannelTest : public ::testing::Test {
protected:
    MessageBus bus;
    MethodChannel server{"quillmark/test", bus.host()};
    MethodChannel client{"quillmark/test", bus.app()};
};

TEST_F(MethodChannelTest, DeliversResultsErrorsAndMissingImplementations) {
    // Each method name exercises one way of ending a call; the result object is passed by
    // ownership, so a branch that ignores it leaves the call unanswered.
    server.setMethodCallHandler([](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        if (call.method == "echo") {
            result->success(call.arguments);
        } else if (call.method == "fail") {
            result->error("bad_args", "Expected a url argument.", Value::map({{"got", 3}}));
        } else if (call.method == "throw") {
            throw std::runtime_error("handler broke");
        } else if (call.method == "unknown") {
            result->notImplemented();
        } // anything else drops the result unanswered
    });

    // 1 << 40 does not fit in 32 bits, so the echo also shows a 64-bit integer survives the trip
    // through the codec.
    const Value arguments = Value::map({{"url", "https://example.com"}, {"n", std::int64_t{1} << 40}});
    EXPECT_EQ(test::run(client.invokeMethod("echo", arguments)), arguments);

    try {
        test::run(client.invokeMethod("fail"));
        ADD_FAILURE() << "an error reply must throw";
    } catch (const PlatformException &e) {
        EXPECT_EQ(e.code(), "bad_args");
        EXPECT_EQ(e.message(), "Expected a url argument.");
        EXPECT_EQ(e.details(), Value::map({{"got", 3}}));
        // what() lists code, message, details and a fourth field that prints as null here.
        EXPECT_STREQ(e.what(), "PlatformException(bad_args, Expected a url argument., {got: 3}, null)");
    }

    // An exception thrown by a synchronous handler becomes an error reply with code "error" and
    // the exception text as its message.
    EXPECT_EQ(test::failureOf(client.invokeMethod("throw")), "PlatformException(error, handler broke, null, null)");
    EXPECT_EQ(test::failureOf(client.invokeMethod("unknown")), missingText("unknown", "quillmark/test"));
    // A result dropped without any reply is reported exactly like notImplemented().
    EXPECT_EQ(test::failureOf(client.invokeMethod("dropped")), missingText("dropped", "quillmark/test"));
    // A channel name with no handler on the host at all gives the same missing-plugin failure,
    // naming that channel.
    EXPECT_EQ(test::failureOf(MethodChannel("quillmark/nobody", bus.app()).invokeMethod("ping")),
              missingText("ping", "quillmark/nobody"));
}

// Destroying the channel that installed a handler removes the handler, so later calls fall through
// to the missing-plugin failure.
TEST_F(MethodChannelTest, HandlerEndsWithItsChannel) {
    auto scoped = std::make_unique<MethodChannel>("quillmark/scoped", bus.host());
    scoped->setMethodCallHandler([](const MethodCall &, std::unique_ptr<MethodResult> result) { result->success(); });
    MethodChannel caller("quillmark/scoped", bus.app());
    // success() with no argument answers with a null Value.
    EXPECT_EQ(test::run(caller.invokeMethod("ping")), Value());
    scoped.reset();
    EXPECT_EQ(test::failureOf(caller.invokeMethod("ping")), missingText("ping", "quillmark/scoped"));
}

// Free coroutine: a lambda coroutine's captures would not survive its first suspension.
QCoro::Task<Value> answerAfterAskingBack(MethodChannel *back, MethodCall call) {
    // For "ask" the host turns around and calls the app on the same channel name, and returns only
    // after that inner call answers.
    if (call.method == "ask") co_return co_await back->invokeMethod("question", call.arguments);
    // A thrown PlatformException keeps its code and details; the absent message prints as null.
    if (call.method == "refuse") throw PlatformException("not_allowed", std::nullopt, Value(1));
    // Any other std::exception maps to code "error" with its what() as the message.
    if (call.method == "crash") throw std::logic_error("broken invariant");
    // Throwing MissingPluginException without arguments still yields the full missing-plugin text,
    // with method and channel filled in.
    throw MissingPluginException();
}

TEST_F(MethodChannelTest, CoroutineHandlersMapExceptionsToReplies) {
    // The app answers the host's question while the host's handler is suspended waiting for it.
    MethodChannel hostAsks("quillmark/test", bus.host());
    client.setMethodCallHandler([](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        result->success(Value::list({call.method, call.arguments}));
    });
    // hostAsks is passed by pointer and lives until the test ends; the call is copied into the
    // coroutine's parameter so it survives suspension.
    server.setAsyncMethodCallHandler([&hostAsks](MethodCall call) { return answerAfterAskingBack(&hostAsks, call); });

    // The inner call is answered by the app handler with [method, arguments], here ["question",
    // 42], and the host returns that unchanged.
    EXPECT_EQ(test::run(client.invokeMethod("ask", 42)), Value::list({"question", 42}));
    EXPECT_EQ(test::failureOf(client.invokeMethod("refuse")), "PlatformException(not_allowed, null, 1, null)");
    EXPECT_EQ(test::failureOf(client.invokeMethod("crash")), "PlatformException(error, broken invariant, null, null)");
    EXPECT_EQ(test::failureOf(client.invokeMethod("other")), missingText("other", "quillmark/test"));
}

// Turns an EventSubscription's signals into log lines, so a test can compare the exact order of
// events, errors and the end of the stream.
struct Recorder {
    std::vector<std::string> log;
    bool finished = false;

    void attach(EventSubscription *subscription) {
        QObject::connect(subscription, &EventSubscription::event,
                         [this](const Value &value) { log.push_back("event " + value.toString()); });
        // Errors arrive as an exception_ptr; rethrowing it is how its what() text is read.
        QObject::connect(subscription, &EventSubscription::error, [this](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception &e) {
                log.push_back(std::string("error ") + e.what());
            }
        });
        // finished gives processUntil a condition to stop on once the stream ends.
        QObject::connect(subscription, &EventSubscription::done, [this] {
            log.push_back("done");
            finished = true;
        });
    }
};

TEST(EventChannel, StreamsEventsErrorsAndTheEnd) {
    MessageBus bus;
    EventChannel server("quillmark/events", bus.host());
    Value listenArguments;
    // The handler emits everything in one call: an error does not end the stream (2.0 still
    // arrives after it), and the success after endOfStream is dropped.
    server.setStreamHandler({[&](const Value &arguments, EventSink sink) {
                                 listenArguments = arguments;
                                 sink.success(Value::map({{"type", "auth_callback"}, {"url", "quillmark-recorder://x"}}));
                                 sink.error("lost", "Source went away.", 5);
                                 sink.success(2.0);
                                 sink.endOfStream();
                                 sink.success("after the end");
                             },
                             {}});

    Recorder recorder;
    // The EventChannel here is a temporary destroyed right after listen, yet the subscription
    // still receives everything.
    auto subscription = EventChannel("quillmark/events", bus.app()).listen("from-test");
    recorder.attach(subscription.get());
    processUntil([&] { return recorder.finished; });

    EXPECT_EQ(listenArguments, Value("from-test"));
    EXPECT_EQ(recorder.log, (std::vector<std::string>{
                                "event {type: auth_callback, url: quillmark-recorder://x}",
                                "error PlatformException(lost, Source went away., 5, null)",
                                "event 2.0",
                                "done",
                            }));
    // Receiving the end of the stream leaves the subscription inactive.
    EXPECT_FALSE(subscription->isActive());
}

TEST(EventChannel, CancelStopsTheSinkAndRelistenCancelsFirst) {
    MessageBus bus;
    EventChannel server("quillmark/events", bus.host());
    std::vector<std::string> calls;
    std::vector<EventSink> sinks;
    // Sinks are kept so the test can push events after the listen handler has returned.
    server.setStreamHandler({[&](const Value &arguments, EventSink sink) {
                                 calls.push_back("listen " + arguments.toString());
                                 sinks.push_back(sink);
                             },
                             [&](const Value &arguments) { calls.push_back("cancel " + arguments.toString()); }});
    EventChannel client("quillmark/events", bus.app());

    Recorder first;
    auto subscription = client.listen(1);
    first.attach(subscription.get());
    processUntil([&] { return sinks.size() == 1; });
    sinks[0].success("hello");
    processUntil([&] { return first.log.size() == 1; });

    Recorder second;
    // A second listen on the same channel makes the host cancel the running stream before
    // listening again; calls shows that cancel receives the new arguments (2), not the original
    // ones (1).
    auto replacement = client.listen(2);
    second.attach(replacement.get());
    processUntil([&] { return sinks.size() == 2; });
    EXPECT_FALSE(sinks[0].isActive());
    EXPECT_FALSE(subscription->isActive());
    // Resetting the replaced subscription sends no extra cancel; calls ends with exactly four
    // entries.
    subscription.reset(); // replaced: must not cancel the newer stream

    replacement->cancel();
    // Four calls: listen 1, the cancel from relistening, listen 2, and this explicit cancel.
    processUntil([&] { return calls.size() == 4; });
    // After cancel the sink is inactive and drops the event, so second.log stays empty.
    sinks[1].success("dropped after cancel");
    EXPECT_FALSE(sinks[1].isActive());

    // A stray cancel with nothing streaming is refused.
    EXPECT_EQ(test::failureOf(MethodChannel("quillmark/events", bus.app()).invokeMethod("cancel")),
              "PlatformException(error, No active stream to cancel, null, null)");

    EXPECT_EQ(calls, (std::vector<std::string>{"listen 1", "cancel 2", "listen 2", "cancel 2"}));
    EXPECT_EQ(first.log, (std::vector<std::string>{"event hello"}));
    EXPECT_TRUE(second.log.empty());
}

TEST(EventChannel, ListenWithoutAHandlerReportsTheMissingPlugin) {
    MessageBus bus;
    Recorder recorder;
    // With no stream handler on the host, the missing-plugin failure names the method "listen" and
    // arrives through the error signal.
    auto subscription = EventChannel("quillmark/nobody", bus.app()).listen();
    recorder.attach(subscription.get());
    processUntil([&] { return !recorder.log.empty(); });
    EXPECT_EQ(recorder.log, (std::vector<std::string>{"error " + missingText("listen", "quillmark/nobody")}));

    EventChannel refusing("quillmark/refusing", bus.host());
    // An exception thrown by the listen handler reaches the subscriber as an error event.
    refusing.setStreamHandler({[](const Value &, EventSink) { throw PlatformException("denied", "No."); }, {}});
    Recorder refused;
    auto attempt = EventChannel("quillmark/refusing", bus.app()).listen();
    refused.attach(attempt.get());
    processUntil([&] { return !refused.log.empty(); });
    EXPECT_EQ(refused.log, (std::vector<std::string>{"error PlatformException(denied, No., null, null)"}));
}

TEST(PluginRegistrar, KeepsPluginsUntilItIsDestroyedNewestFirst) {
    // Each Probe records its id in the shared vector when destroyed, so the order of destruction
    // can be checked.
    struct Probe : Plugin {
        std::vector<int> *destroyed;
        int id;
        Probe(std::vector<int> *destroyed, int id) : destroyed(destroyed), id(id) {}
        ~Probe() override { destroyed->push_back(id); }
    };
    MessageBus bus;
    std::vector<int> destroyed;
    {
        PluginRegistrar registrar(bus.host());
        // messenger() returns the very messenger the registrar was built with.
        EXPECT_EQ(&registrar.messenger(), &bus.host());
        registrar.addPlugin(std::make_unique<Probe>(&destroyed, 1));
        registrar.addPlugin(std::make_unique<Probe>(&destroyed, 2));
        EXPECT_TRUE(destroyed.empty());
    }
    // Plugins stay alive for the registrar's whole scope and are destroyed when it goes, newest
    // first.
    EXPECT_EQ(destroyed, (std::vector<int>{2, 1}));
}

} // namespace
