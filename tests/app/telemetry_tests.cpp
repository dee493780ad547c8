/*
 * Tests the telemetry service's append-only log. Each tracked event becomes one compact JSON line
 * holding the clock's time, the event name, and a payload that merges the caller's members with
 * platform, app version and any user members. A ManualClock fixes the time so that lines compare
 * exactly, and the first event creates the diagnostics folder inside the scratch support folder.
 * Other tests cover member order and overwriting, the order of many unawaited calls, and failures
 * that affect only their own call.
 */
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include "services/telemetry_service.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace std::chrono;
using json = nlohmann::ordered_json;

namespace {

// 250ms is written as .250Z; a later test adds 117us to check that microseconds come out as six
// digits.
const Timestamp kAt = sys_days{2026y / 1 / 5} + 9h + 30min + 250ms;

QByteArray logContent(const test::ScratchAppSupport &dir) {
    return test::readFile(dir.file(QStringLiteral("diagnostics/telemetry.log")));
}

TEST(TelemetryService, FirstEventCreatesTheLogWithOneCompactOrderedLine) {
    test::ScratchAppSupport dir;
    ManualClock clock(kAt);
    TelemetryService telemetry("linux", "1.4.0+42", clock);
    test::run(telemetry.track(TelemetryEvent::recordingStarted,
                              json{{"recordingId", "r-1"}, {"captureMode", "MIC_ONLY"}}));
    // The caller's members keep their order and the service's platform and appVersion follow them;
    // the line ends in exactly one newline.
    EXPECT_EQ(logContent(dir),
              R"({"timestamp":"2026-01-05T09:30:00.250Z","event":"recording_started","payload":)"
              R"({"recordingId":"r-1","captureMode":"MIC_ONLY","platform":"linux","appVersion":"1.4.0+42"}})"
              "\n");
    EXPECT_EQ(test::run(telemetry.diagnosticsDirectoryPath()), dir.file(QStringLiteral("diagnostics")));
}

TEST(TelemetryService, UserMembersFollowSetAndClearAndServiceMembersOverwriteInPlace) {
    test::ScratchAppSupport dir;
    ManualClock clock(kAt + 117us);
    TelemetryService telemetry("linux", "1.4.0", clock);
    // The user members are added after platform and appVersion, here to an event whose caller
    // payload was empty.
    telemetry.setUser("u-7", "ada@example.test");
    test::run(telemetry.track(TelemetryEvent::recoveryRestored));
    test::run(telemetry.track(TelemetryEvent::uploadRetried,
                              json{{"platform", "mine"}, {"recordingId", "r"}, {"email", "x"}}));
    telemetry.clearUser();
    test::run(telemetry.track(TelemetryEvent::sourceLost, json{{"recordingId", "r"}}));

    const auto lines = logContent(dir).split('\n');
    // Three events plus the empty piece after the final newline.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(json::parse(lines[0].toStdString())["payload"].dump(),
              R"({"platform":"linux","appVersion":"1.4.0","userId":"u-7","email":"ada@example.test"})");
    EXPECT_EQ(json::parse(lines[0].toStdString())["timestamp"], "2026-01-05T09:30:00.250117Z");
    // Members the caller already supplied keep their positions but take the service's values:
    // platform becomes linux and email the set user's. userId, absent from the call, is appended.
    EXPECT_EQ(json::parse(lines[1].toStdString())["payload"].dump(),
              R"({"platform":"linux","recordingId":"r","email":"ada@example.test","appVersion":"1.4.0","userId":"u-7"})");
    // After clearUser no user members appear at all.
    EXPECT_EQ(json::parse(lines[2].toStdString())["payload"].dump(),
              R"({"recordingId":"r","platform":"linux","appVersion":"1.4.0"})");
    EXPECT_EQ(lines[3], "");
}

TEST(TelemetryService, CallsMadeWithoutWaitingLandWholeInCallOrder) {
    test::ScratchAppSupport dir;
    ManualClock clock(kAt);
    TelemetryService telemetry("linux", "1.0.0", clock);
    std::vector<QCoro::Task<>> pending;
    const std::string filler(2000, 'x');
    // Two hundred calls of about 2 KB each are all started before any is awaited, so the appends
    // overlap; each must still land as one whole line, in call order.
    for (int i = 0; i < 200; ++i) {
        pending.push_back(telemetry.track(TelemetryEvent::segmentSealed, json{{"index", i}, {"filler", filler}}));
    }
    for (auto &task : pending) test::run(std::move(task));
    const auto lines = logContent(dir).split('\n');
    // 200 lines plus the empty tail after the last newline.
    ASSERT_EQ(lines.size(), 201);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(json::parse(lines[i].toStdString())["payload"]["index"], i);
}

TEST(TelemetryService, AFailedAppendFailsItsOwnCallOnly) {
    test::ScratchAppSupport dir;
    ManualClock clock(kAt);
    TelemetryService telemetry("linux", "1.0.0", clock);

    // The diagnostics folder cannot be made while a file has its name.
    test::writeFile(dir.file(QStringLiteral("diagnostics")), "blocking file");
    // A regular file at the diagnostics path stops the folder from being created.
    const std::string failure = test::failureOf(telemetry.track(TelemetryEvent::recoveryRestored));
    EXPECT_NE(failure.find("FileSystemException: Creation failed, path = '"), std::string::npos) << failure;

    // A value JSON cannot carry (invalid UTF-8) fails that call too.
    QFile::remove(dir.file(QStringLiteral("diagnostics")));
    // Only the fact of a failure is checked here, not its text.
    EXPECT_FALSE(test::failureOf(telemetry.track(TelemetryEvent::uploadFailedTerminal,
                                                 json{{"error", std::string("\xff\xfe")}}))
                     .empty());

    test::run(telemetry.track(TelemetryEvent::recoveryRestored));
    // Only the final event was written; neither failed call left a partial line.
    EXPECT_EQ(logContent(dir).count('\n'), 1);
    // The log must not be readable by other users.
    EXPECT_EQ(QFileInfo(dir.file(QStringLiteral("diagnostics/telemetry.log"))).permissions() & QFileDevice::ReadOther,
              QFileDevice::Permissions());
}

} // namespace
