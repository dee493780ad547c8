// A recorder process for the crash test: starts a mic + app recording through the recorder
// channel, prints "recording" and runs until it is killed.
//
//   capture_record_child <sourceId> <outputPath>

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "host/capture/linux/linux_capture_platform.h"
#include "host/capture/mic_app_recorder_channel.h"

using namespace quillmark;

namespace {

QCoro::Task<> startRecording(const MethodChannel &channel, std::string sourceId,
                             std::string outputPath) {
    try {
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
    auto task = startRecording(channel, argv[1], argv[2]);
    return QCoreApplication::exec();
}
