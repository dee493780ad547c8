// A recorder process for the crash test: starts a mic + app recording through the recorder
// channel, as the app does (the microphone's level check and the channel's watch on the app
// flowing), prints "recording" and runs until it is killed.
//
//   capture_record_child <sourceId> <outputPath>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "host/capture/linux/linux_capture_platform.h"
#include "host/capture/mic_app_recorder_channel.h"
#include "host/capture/microphone_level_check.h"

using namespace quillmark;

namespace {

QCoro::Task<> startRecording(const MethodChannel &channel, capture::MicAppRecorderChannel &recorder,
                             capture::CapturePlatform &platform, std::string sourceId,
                             std::string outputPath) {
    try {
        capture::MicrophoneLevelCheck check(platform.createStreamSource(), {});
        check.start();
        auto listed = channel.invokeMethod("listAppAudioSources", Value());
        co_await std::move(listed);
        for (int waited = 0; waited < 500 && !(check.flowing() && recorder.appsWatched()); ++waited) {
            QEventLoop loop;
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec();
        }
        auto task = channel.invokeMethod(
            "startRecording", Value::map({{"sourceId", sourceId}, {"outputPath", outputPath}}));
        co_await std::move(task);
        std::printf("recording\n");
    } catch (const std::exception &e) {
        std::printf("failed %s\n", e.what());
        QCoreApplication::exit(1);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    if (argc != 3) return 2;
    MessageBus bus;
    capture::linux_audio::LinuxCapturePlatform platform;
    capture::MicAppRecorderChannel recorder(bus.host(), platform);
    MethodChannel channel(capture::kMicAppRecorderChannel, bus.app());
    auto task = startRecording(channel, recorder, platform, argv[1], argv[2]);
    return QCoreApplication::exec();
}
