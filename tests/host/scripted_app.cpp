// A stand-in for the application library that the real host loads in the host tests. It
// reads one command per line on standard input, drives the host's channels and prints one
// line per outcome on standard output:
//
//   at start             "arg <i> <text>" for every argument after the program name, then
//                        "ready <pid>" (also appended to $QUILLMARK_SCRIPTED_APP_LOG)
//   listen               subscribes to the app events: "event <type> <url>" per event
//   consume              "consumed <link>" or "consumed null"
//   restart              "restart ok" or "restart-failed <error>"
//   record <id> <path>   starts a mic + app recording: "recording" or "record-failed <error>"
//   window               "window <title>|<x>,<y> <w>x<h>|opacity <o>|visible <0/1>"
//   place <x> <y> <w> <h>  moves and resizes the window as a user would: "placed"

#include <QCoreApplication>
#include <QFile>
#include <QQuickWindow>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include <unistd.h>

#include "engine/event_channel.h"
#include "engine/host_context.h"
#include "engine/method_channel.h"

using namespace quillmark;

namespace {

void say(const std::string &line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

QCoro::Task<> call(const MethodChannel *channel, std::string method, Value arguments,
                   std::string okLine, std::string failurePrefix, bool printValue) {
    try {
        auto task = channel->invokeMethod(method, std::move(arguments));
        const Value value = co_await std::move(task);
        if (printValue) {
            say(okLine + " " +
                (value.isString() ? value.asString()
                 : value.isNull() ? "null"
                                  : value.toString()));
        } else {
            say(okLine);
        }
    } catch (const std::exception &e) {
        say(failurePrefix + " " + e.what());
    }
}

class Script : public QObject {
public:
    Script(BinaryMessenger &messenger, QQuickWindow *window)
        : app_("quillmark/app", messenger), events_("quillmark/app/events", messenger),
          recorder_("quillmark/windows_mic_app_recorder", messenger), window_(window),
          input_(STDIN_FILENO, QSocketNotifier::Read) {
        connect(&input_, &QSocketNotifier::activated, this, &Script::readInput);
    }

private:
    void readInput() {
        char chunk[4096];
        const ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count <= 0) {
            input_.setEnabled(false);
            return;
        }
        buffer_.append(chunk, count);
        for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            const std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            run(line);
        }
    }

    void run(const std::string &line) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest =
            space == std::string::npos ? std::string() : line.substr(space + 1);
        if (command == "listen") {
            subscription_ = events_.listen();
            connect(subscription_.get(), &EventSubscription::event, this, [](const Value &event) {
                say("event " + event.asMap().get("type").asString() + " " +
                    event.asMap().get("url").asString());
            });
        } else if (command == "consume") {
            call(&app_, "consumePendingAuthCallback", {}, "consumed", "consume-failed", true);
        } else if (command == "restart") {
            call(&app_, "restartApp", {}, "restart ok", "restart-failed", false);
        } else if (command == "record") {
            const auto split = rest.find(' ');
            call(&recorder_, "startRecording",
                 Value::map(
                     {{"sourceId", rest.substr(0, split)}, {"outputPath", rest.substr(split + 1)}}),
                 "recording", "record-failed", false);
        } else if (command == "window" && window_ != nullptr) {
            const QRect g = window_->geometry();
            say(QStringLiteral("window %1|%2,%3 %4x%5|opacity %6|visible %7")
                    .arg(window_->title())
                    .arg(g.x())
                    .arg(g.y())
                    .arg(g.width())
                    .arg(g.height())
                    .arg(window_->opacity())
                    .arg(window_->isVisible() ? 1 : 0)
                    .toStdString());
        } else if (command == "maximize" && window_ != nullptr) {
            window_->showMaximized();
            QCoreApplication::processEvents();
            say("maximized");
        } else if (command == "states" && window_ != nullptr) {
            say("states " + std::to_string(int(window_->windowStates())));
        } else if (command == "place" && window_ != nullptr) {
            int x = 0, y = 0, w = 0, h = 0;
            if (std::sscanf(rest.c_str(), "%d %d %d %d", &x, &y, &w, &h) == 4) {
                window_->setGeometry(x, y, w, h);
                // The window system reports the move later; a user quits long after that.
                QCoreApplication::processEvents();
                say("placed");
            } else {
                say("unknown " + line);
            }
        } else {
            say("unknown " + line);
        }
    }

    MethodChannel app_;
    EventChannel events_;
    MethodChannel recorder_;
    QQuickWindow *window_;
    QSocketNotifier input_;
    std::string buffer_;
    std::unique_ptr<EventSubscription> subscription_;
};

} // namespace

extern "C" __attribute__((visibility("default"))) int
quillmark_app_main(const QuillmarkHostContext *context) {
    if (context == nullptr || context->abiVersion != QUILLMARK_HOST_ABI_VERSION) return 3;
    // A restarted copy may outlive the test's pipe; its output is then simply lost.
    std::signal(SIGPIPE, SIG_IGN);
    for (int i = 1; i < context->argc; ++i)
        say("arg " + std::to_string(i) + " " + context->argv[i]);
    new Script(*context->messenger, static_cast<QQuickWindow *>(context->window));
    const std::string ready = "ready " + std::to_string(::getpid());
    say(ready);
    if (const QString log = qEnvironmentVariable("QUILLMARK_SCRIPTED_APP_LOG"); !log.isEmpty()) {
        QFile file(log);
        if (file.open(QIODevice::Append)) file.write(QByteArray::fromStdString(ready + "\n"));
    }
    return 0;
}
