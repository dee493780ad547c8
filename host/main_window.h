#pragma once

// The main window: one QQuickWindow holding the application library's root view, the message
// bus with the plug-ins and the host's channels, and the end that receives links from later
// launches. It is shown once its first frame is drawn; closing it ends the process.

#include <QObject>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/binary_messenger.h"

class QQuickWindow;

namespace quillmark {
class PluginRegistrar;
namespace capture {
class CapturePlatform;
class MicAppRecorderChannel;
} // namespace capture
} // namespace quillmark

namespace quillmark::host {

class AppChannel;
class LinkReceiver;

inline constexpr const char *kWindowTitle = "Quillmark Recorder";

class MainWindow : public QObject {
    Q_OBJECT
public:
    // `arguments`: every command-line argument after the program name, as given.
    MainWindow(std::vector<std::string> arguments, std::optional<std::string> link,
               QString instanceDirectory, bool otherInstanceRuns = false);
    // Stops and finalises a running capture first, then the UI engine, then the channels.
    ~MainWindow() override;

    // Creates the window, registers the plug-ins and channels and starts the application
    // library. Returns the exit code to end with when that fails, 0 otherwise.
    int create();

    QQuickWindow *window() const { return window_.get(); }

    // Turns the end of the session (SIGTERM, SIGINT and SIGHUP on Linux, how logind and
    // terminals end it) into closing the window, marked with QUILLMARK_SESSION_ENDING_PROPERTY: the library then stops and
    // seals a take in progress without asking, and a capture is finalised as on a normal close.
    void closeOnTerminationSignals();

private:
    void receiveLink(std::string link);
    void placeWindow();
    void showAfterFirstFrame();
    bool startNewProcess(const QString &program);
    int startApplicationLibrary();

    std::vector<std::string> arguments_;
    std::vector<char *> argv_;
    std::optional<std::string> initialLink_;
    QString instanceDirectory_;
    bool otherInstanceRuns_ = false;

    MessageBus bus_;
    std::unique_ptr<PluginRegistrar> registrar_;
    std::unique_ptr<AppChannel> appChannel_;
    std::unique_ptr<capture::CapturePlatform> capturePlatform_;
    std::unique_ptr<capture::MicAppRecorderChannel> recorderChannel_;
    std::unique_ptr<QQuickWindow> window_;
    std::unique_ptr<LinkReceiver> linkReceiver_;
    // The window's place and size as the user last left it (not maximised, not minimised).
    std::optional<QRect> lastGeometry_;
};

} // namespace quillmark::host
