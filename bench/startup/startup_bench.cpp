// Start-up of the application's window: process start to the first frame (the waiting view)
// and to the first frame of the dashboard, with an empty database and with 10 000 recordings,
// and the peak resident memory of each. The yardstick is the same toolkit drawing one plain
// rectangle in a window, process start included.
//
//   startup_bench [RECORDINGS] [RUNS]      defaults: 10000 recordings, 5 runs
//   startup_bench --fill DIR [RECORDINGS]  keeps a filled database in DIR, for profiling one
//                                          start: QUILLMARK_APP_SUPPORT_DIR=DIR startup_bench
//                                          --run recorder
//
// Each run is a fresh process (this program again, with --run): the whole start is measured,
// and the peak memory of one run is not mixed with another's.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/composition_root.h"
#include "app/root_view.h"
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "services/app_bridge.h"
#include "services/native_recorder_bridge.h"
#include "services/recording_database.h"
#include "support/idle_backend.h"

using namespace quillmark;
using namespace std::chrono;

namespace {

std::int64_t nowNs() {
    return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// VmHWM of this process image: getrusage's maxrss survives exec, so a child started by a
// large parent would report the parent's peak.
long peakRssKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return 0;
}

using quillmark::test::IdleBackend;

RecordingManifest sample(int i) {
    // Settled recordings: nothing for start-up's recovery to do, so only the list costs.
    static constexpr RecordingStatus kStatuses[] = {
        RecordingStatus::complete, RecordingStatus::failedFatal, RecordingStatus::stopped,
        RecordingStatus::processing};
    const Timestamp base = sys_days{year{2025} / 1 / 1} + hours{8};
    RecordingManifest m;
    m.id = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
    m.campaignId = "campaign-" + std::to_string(i % 17);
    m.platform = "linux";
    m.appVersion = "0.1.5";
    m.status = kStatuses[i % 4];
    m.createdAt = base + minutes{i};
    m.startedAt = m.createdAt + milliseconds{150};
    m.stoppedAt = m.createdAt + minutes{25};
    m.updatedAt = base + seconds{(i * 7919) % 1000003};
    m.totalDurationMs = 1500000 + i;
    m.totalBytes = 24000000 + i;
    if (i % 2 == 0) m.chapterId = "chapter-" + std::to_string(i);
    return m;
}

// QCoro::waitFor never returns for a failed task, so a failure ends the program here.
QCoro::Task<> fill(int count) {
    try {
        RecordingDatabase database;
        co_await database.open();
        for (int i = 0; i < count; ++i)
            co_await database.upsertRecording(sample(i));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "could not fill the database: %s\n", e.what());
        std::exit(1);
    }
}

// One measured start, in this process. Prints "firstFrame readyFrame wholeListFrame peakRssKb"
// (times absolute, in ns; the parent subtracts its own start time). The dashboard's first
// frame shows the newest recordings; the whole history follows, and its frame is the third.
int runOnce(const QString &scenario) {
    auto window = std::make_unique<QQuickWindow>();
    window->resize(1000, 720);
    std::int64_t firstFrame = 0;
    std::int64_t readyFrame = 0;
    std::int64_t wholeListFrame = 0;
    bool ready = false;

    MessageBus bus;
    MethodChannel hostApp(AppBridge::kMethodChannel, bus.host());
    hostApp.setMethodCallHandler([](const MethodCall &call, std::unique_ptr<MethodResult> result) {
        if (call.method == "consumePendingAuthCallback") {
            result->success(Value());
        } else {
            result->notImplemented();
        }
    });
    std::unique_ptr<QuillmarkRecorderAppState> state;
    const auto wholeListShown = [&] {
        return !state || (state->controller() && state->controller()->recentRecordingsComplete());
    };
    if (scenario == QStringLiteral("reference")) {
        auto *plain = new QQuickItem(window->contentItem());
        plain->setSize(QSizeF(1000, 720));
        window->setColor(QColor(0x05, 0x05, 0x05));
        ready = true;
    } else {
        state = std::make_unique<QuillmarkRecorderAppState>(
            bus.app(), [](BinaryMessenger &) { return std::make_unique<IdleBackend>(); });
        if (!attachRootView(*window, *state)) return 1;
        QObject::connect(state.get(), &QuillmarkRecorderAppState::finished, window.get(), [&] {
            ready = true;
            window->update();
            if (RecorderController *controller = state->controller()) {
                QObject::connect(controller, &RecorderController::changed, window.get(),
                                 [&] { window->update(); });
            }
        });
        state->start();
    }
    QObject::connect(window.get(), &QQuickWindow::frameSwapped, window.get(), [&] {
        const std::int64_t at = nowNs();
        if (firstFrame == 0) firstFrame = at;
        if (ready && readyFrame == 0) readyFrame = at;
        if (readyFrame != 0 && wholeListFrame == 0 && wholeListShown()) {
            wholeListFrame = at;
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        }
    });
    window->show();
    QGuiApplication::exec();
    if (state && state->bootstrapError()) {
        std::fprintf(stderr, "start-up failed: %s\n", state->bootstrapError()->c_str());
        return 1;
    }
    std::printf("%lld %lld %lld %ld\n", static_cast<long long>(firstFrame),
                static_cast<long long>(readyFrame), static_cast<long long>(wholeListFrame),
                peakRssKb());
    return 0;
}

struct Sample {
    double firstMs = 0;
    double readyMs = 0;
    double wholeListMs = 0;
    double rssMb = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Starts this program with --run and reads its times relative to the moment it was started.
Sample measure(const QString &scenario, const QString &appSupport) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QUILLMARK_APP_SUPPORT_DIR"), appSupport);
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const std::int64_t startedAt = nowNs();
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--run"), scenario});
    if (!child.waitForFinished(120000) || child.exitCode() != 0) {
        std::fprintf(stderr, "run %s failed\n", qPrintable(scenario));
        std::exit(1);
    }
    long long first = 0, readyAt = 0, wholeListAt = 0;
    long rss = 0;
    if (std::sscanf(child.readAllStandardOutput().constData(), "%lld %lld %lld %ld", &first,
                    &readyAt, &wholeListAt, &rss) != 4) {
        std::fprintf(stderr, "run %s printed nothing\n", qPrintable(scenario));
        std::exit(1);
    }
    return {double(first - startedAt) / 1e6, double(readyAt - startedAt) / 1e6,
            double(wholeListAt - startedAt) / 1e6, double(rss) / 1024.0};
}

} // namespace

int main(int argc, char **argv) {
    // Without a display the software renderer draws offscreen, which still swaps frames.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc == 3 && std::string(argv[1]) == "--run") {
        QGuiApplication app(argc, argv);
        return runOnce(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    if (argc >= 3 && std::string(argv[1]) == "--fill") {
        qputenv("QUILLMARK_APP_SUPPORT_DIR", argv[2]);
        auto task = fill(argc > 3 ? std::atoi(argv[3]) : 10000);
        QCoro::waitFor(task);
        return 0;
    }
    const int recordings = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    QTemporaryDir empty;
    QTemporaryDir full;
    qputenv("QUILLMARK_APP_SUPPORT_DIR", full.path().toLocal8Bit());
    {
        auto task = fill(recordings);
        QCoro::waitFor(task);
    }
    qunsetenv("QUILLMARK_APP_SUPPORT_DIR");

    struct Row {
        const char *label;
        QString scenario;
        QString dir;
    };
    const Row rows[] = {{"plain window (yardstick)", QStringLiteral("reference"), empty.path()},
                        {"recorder, empty database", QStringLiteral("recorder"), empty.path()},
                        {"recorder, many recordings", QStringLiteral("recorder"), full.path()}};
    std::printf("%d runs each; %d recordings in the full database; medians\n", runs, recordings);
    std::printf("%-28s %12s %16s %12s %10s %11s %11s\n", "", "first frame", "dashboard frame",
                "whole list", "peak RSS", "vs plain", "vs empty");
    double yardstick = 0;
    double emptyDatabase = 0;
    for (const Row &row : rows) {
        std::vector<double> first, readyMs, wholeMs, rss;
        for (int i = 0; i < runs; ++i) {
            const Sample s = measure(row.scenario, row.dir);
            first.push_back(s.firstMs);
            readyMs.push_back(s.readyMs);
            wholeMs.push_back(s.wholeListMs);
            rss.push_back(s.rssMb);
        }
        const double ready = median(readyMs);
        if (yardstick == 0) {
            yardstick = ready;
        } else if (emptyDatabase == 0) {
            emptyDatabase = ready;
        }
        char versusEmpty[16] = "";
        if (emptyDatabase != 0) std::snprintf(versusEmpty, sizeof versusEmpty, "%.2fx", ready / emptyDatabase);
        std::printf("%-28s %9.1f ms %13.1f ms %9.1f ms %7.1f MB %10.2fx %11s\n", row.label,
                    median(first), ready, median(wholeMs), median(rss), ready / yardstick,
                    versusEmpty);
    }
    std::printf("target: dashboard frame with many recordings <= 1.20x the empty database\n");
    return 0;
}
