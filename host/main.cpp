// Host process: owns the process and the channel endpoints, registers the plug-ins' native
// sides, loads the application library from its data folder and starts it through the
// library's single entry point.

#include <QCoreApplication>
#include <QLibrary>
#include <QTextStream>

#include "engine/binary_messenger.h"
#include "engine/host_context.h"
#include "engine/plugin_registrar.h"
#include "host/capture/linux/linux_capture_platform.h"
#include "host/capture/mic_app_recorder_channel.h"
#include "plugins/audio_recorder/audio_recorder_plugin.h"
#include "plugins/secure_storage/secure_storage_plugin.h"

int main(int argc, char **argv) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Quillmark Recorder"));

    quillmark::MessageBus bus;
    quillmark::PluginRegistrar registrar(bus.host());
    quillmark::plugins::SecureStoragePlugin::registerWith(registrar);
    quillmark::plugins::AudioRecorderPlugin::registerWith(registrar);
    // Destroyed before the registrar and the bus, which stops and finalises a recording in
    // progress when the host exits normally.
    quillmark::capture::linux_audio::LinuxCapturePlatform capturePlatform;
    quillmark::capture::MicAppRecorderChannel recorderChannel(bus.host(), capturePlatform);

    // Loaded once and never unloaded: the library's objects live until the process ends.
    QLibrary library(QCoreApplication::applicationDirPath() + QStringLiteral("/data/app"));
    const auto entry = reinterpret_cast<QuillmarkAppMain>(library.resolve(QUILLMARK_APP_ENTRY_POINT));
    if (entry == nullptr) {
        QTextStream(stderr) << "Quillmark Recorder cannot start: " << library.errorString() << "\n";
        return 1;
    }
    const QuillmarkHostContext context{QUILLMARK_HOST_ABI_VERSION, &bus.app(), argc, argv};
    if (const int code = entry(&context); code != 0) return code;
    return QCoreApplication::exec();
}
