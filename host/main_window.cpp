#include "host/main_window.h"

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLibrary>
#include <QProcess>
#include <QQuickWindow>
#include <QScreen>

#include "engine/host_context.h"
#include "engine/plugin_registrar.h"
#include "host/app_channel.h"
#include "host/capture/capture_platform.h"
#include "host/capture/mic_app_recorder_channel.h"
#include "host/host_log.h"
#include "host/host_platform.h"
#include "host/single_instance.h"
#include "host/window_placement.h"
#include "plugins/audio_recorder/audio_recorder_plugin.h"
#include "plugins/secure_storage/secure_storage_plugin.h"

namespace quillmark::host {

namespace {

// The page background of the application's theme, so the window never flashes white.
constexpr QRgb kBackground = 0x050505;

// Nobody is there to answer a question: the library seals a take in progress without asking.
void closeForSessionEnd(QWindow &window) {
    window.setProperty(QUILLMARK_SESSION_ENDING_PROPERTY, true);
    window.close();
}

} // namespace

MainWindow::MainWindow(std::vector<std::string> arguments, std::optional<std::string> link,
                       QString instanceDirectory, bool otherInstanceRuns)
    : arguments_(std::move(arguments)), initialLink_(std::move(link)),
      instanceDirectory_(std::move(instanceDirectory)), otherInstanceRuns_(otherInstanceRuns) {
    for (std::string &argument : arguments_)
        argv_.push_back(argument.data());
    argv_.push_back(nullptr);
}

MainWindow::~MainWindow() {
    if (lastGeometry_) writeWindowPlacement(windowPlacementFile(), *lastGeometry_);
    linkReceiver_.reset();
    // A recording in progress is stopped and its file finalised before anything it might
    // still report to goes away.
    recorderChannel_.reset();
    // The UI engine with the application library's root view and objects.
    window_.reset();
    appChannel_.reset();
    registrar_.reset();
    capturePlatform_.reset();
}

int MainWindow::create() {
    window_ = std::make_unique<QQuickWindow>();
    window_->setTitle(QString::fromLatin1(kWindowTitle));
    placeWindow();
    window_->setColor(QColor(kBackground));
    window_->create();
    if (window_->handle() == nullptr) {
        qCCritical(lcHost) << "The main window could not be created";
        return 1;
    }
    applyWindowRules(*window_);
    connect(window_.get(), &QQuickWindow::sceneGraphError, this,
            [](QQuickWindow::SceneGraphError, const QString &message) {
                qCCritical(lcHost).noquote() << "Cannot draw the main window:" << message;
            });

    registrar_ = std::make_unique<PluginRegistrar>(bus_.host());
    plugins::SecureStoragePlugin::registerWith(*registrar_);
    plugins::AudioRecorderPlugin::registerWith(*registrar_);

    AppChannelPlatform platform;
    platform.openUrl = openWithDesktopHandler;
    platform.executablePath = [] { return QCoreApplication::applicationFilePath(); };
    platform.startDetached = [this](const QString &program) { return startNewProcess(program); };
    platform.closeWindow = [window = window_.get()] {
        QMetaObject::invokeMethod(window, &QWindow::close, Qt::QueuedConnection);
    };
    appChannel_ = std::make_unique<AppChannel>(bus_.host(), std::move(platform), initialLink_);

    capturePlatform_ = createCapturePlatform();
    if (capturePlatform_) {
        recorderChannel_ =
            std::make_unique<capture::MicAppRecorderChannel>(bus_.host(), *capturePlatform_);
    }

    // Links that arrive from now on wait in the app channel until the library asks for them.
    if (!instanceDirectory_.isEmpty()) {
        linkReceiver_ = std::make_unique<LinkReceiver>(
            instanceSocketPath(instanceDirectory_),
            [this](std::string link) { receiveLink(std::move(link)); });
        linkReceiver_->start();
    }

    if (const int code = startApplicationLibrary(); code != 0) return code;
    showAfterFirstFrame();
    return 0;
}

void MainWindow::placeWindow() {
    // Logical pixels; Qt scales them for the screen.
    QList<QRect> screens;
    if (QScreen *primary = QGuiApplication::primaryScreen())
        screens.append(primary->availableGeometry());
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen != QGuiApplication::primaryScreen()) screens.append(screen->availableGeometry());
    }
    window_->setMinimumSize(kMinimumWindowSize);
    // The content's rectangle: what Qt reports exactly on every platform, where the frame is
    // only known once the window manager has framed the window.
    window_->setGeometry(host::placeWindow(readWindowPlacement(windowPlacementFile()), screens));
    // Kept while the window is neither maximised nor minimised, so that the next start opens
    // it as the user last arranged it.
    const auto remember = [this] {
        if (window_ && window_->windowStates() == Qt::WindowNoState && window_->isVisible())
            lastGeometry_ = window_->geometry();
    };
    for (const auto changed :
         {&QWindow::xChanged, &QWindow::yChanged, &QWindow::widthChanged, &QWindow::heightChanged})
        connect(window_.get(), changed, this, remember);
    connect(window_.get(), &QWindow::visibleChanged, this, remember);
}

int MainWindow::startApplicationLibrary() {
    // Loaded once and never unloaded: the library's objects live until the process ends.
    // Beside the program in data/ (the build folder, the Windows layout), else where the
    // installation keeps its private libraries.
    const QDir folder(QCoreApplication::applicationDirPath());
    QString path = folder.filePath(QStringLiteral("data/app"));
#ifdef QUILLMARK_INSTALLED_LIBRARY_DIR
    if (!folder.exists(QStringLiteral("data")))
        path = folder.filePath(QStringLiteral(QUILLMARK_INSTALLED_LIBRARY_DIR "/app"));
#endif
    QLibrary library(path);
    const auto entry =
        reinterpret_cast<QuillmarkAppMain>(library.resolve(QUILLMARK_APP_ENTRY_POINT));
    if (entry == nullptr) {
        qCCritical(lcHost).noquote() << "Quillmark Recorder cannot start:" << library.errorString();
        return 1;
    }
    const QuillmarkHostContext context{QUILLMARK_HOST_ABI_VERSION, &bus_.app(),
                                       int(arguments_.size()), argv_.data(), window_.get(),
                                       otherInstanceRuns_ ? 1 : 0};
    return entry(&context);
}

void MainWindow::showAfterFirstFrame() {
    // A window renders only while it is exposed, so it is mapped fully transparent and made
    // opaque when the application's first frame is on screen.
    connect(
        window_.get(), &QQuickWindow::frameSwapped, this,
        [this] {
            window_->setOpacity(1.0);
            window_->raise();
            window_->requestActivate();
            qCInfo(lcHost) << "Main window shown";
        },
        Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    window_->setOpacity(0.0);
    window_->show();
    window_->update();
}

void MainWindow::receiveLink(std::string link) {
    qCInfo(lcHost) << "Received a link from another launch";
    appChannel_->setPendingAuthCallback(std::move(link));
    // Before its first frame the window is still transparent; it comes forward by itself then.
    if (window_->opacity() > 0.0) {
        // Brought back from the taskbar only: a maximised or full-screen window stays so
        // (QWindow::show() would make it normal).
        window_->setWindowStates(window_->windowStates() & ~Qt::WindowMinimized);
        window_->setVisible(true);
        window_->raise();
        window_->requestActivate();
    }
}

bool MainWindow::startNewProcess(const QString &program) {
    // The new process gets the link socket now, rather than after this one has finalised its
    // recording and gone.
    if (linkReceiver_) linkReceiver_->stop();
    QProcess process;
    process.setProgram(program);
    process.setProcessEnvironment(environmentForNewInstance());
    if (process.startDetached()) return true;
    if (linkReceiver_) linkReceiver_->start();
    return false;
}

void MainWindow::closeOnTerminationSignals() {
    QWindow *window = window_.get();
    watchForSessionEnd(*window, [window] {
        qCInfo(lcHost) << "Asked to quit; closing the main window";
        closeForSessionEnd(*window);
    });
}

} // namespace quillmark::host
