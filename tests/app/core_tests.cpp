#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include "core/detached.h"
#include "core/serial_chain.h"
#include "core/timestamp.h"
#include "engine/errors.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace std::chrono;

namespace {

Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long micros = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}

TEST(Iso8601, FormatsMillisecondsAndMicrosecondsOnlyWhenNeeded) {
    const struct {
        Timestamp t;
        const char *text;
    } cases[] = {
        {utc(2026, 1, 5, 9, 30, 0, 250000), "2026-01-05T09:30:00.250Z"},
        {utc(2026, 1, 5, 9, 30, 0, 250117), "2026-01-05T09:30:00.250117Z"},
        {utc(2026, 12, 31, 23, 59, 59, 999999), "2026-12-31T23:59:59.999999Z"},
        {utc(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00.000Z"},
        {utc(1969, 12, 31, 23, 59, 59, 1), "1969-12-31T23:59:59.000001Z"},
        {utc(12345, 1, 1, 0, 0, 0), "+012345-01-01T00:00:00.000Z"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(formatIso8601(c.t), c.text);
        EXPECT_EQ(parseIso8601(c.text), c.t) << c.text;
    }
}

TEST(Iso8601, ParsesZonesAndFractions) {
    const Timestamp base = utc(2026, 3, 7, 21, 5, 0);
    const struct {
        const char *text;
        Timestamp expected;
    } cases[] = {
        {"2026-03-07T21:05:00Z", base},
        {"2026-03-07 21:05:00z", base},
        {"2026-03-07T21:05:00.5Z", base + milliseconds{500}},
        {"2026-03-07T21:05:00,123456Z", base + microseconds{123456}},
        {"2026-03-07T22:05:00+01:00", base},
        {"2026-03-07T22:35:00+0130", base},
        {"2026-03-07T19:05:00-02", base},
        {"2026-03-08T02:35:00.000+05:30", base},
    };
    for (const auto &c : cases) EXPECT_EQ(parseIso8601(c.text), c.expected) << c.text;
}

TEST(Iso8601, TextWithoutZoneIsLocalTime) {
    const QDateTime local(QDate(2026, 7, 1), QTime(12, 0, 0), Qt::LocalTime);
    const Timestamp expected = fromEpochMilliseconds(local.toMSecsSinceEpoch()) + microseconds{42};
    EXPECT_EQ(parseIso8601("2026-07-01T12:00:00.000042"), expected);
}

TEST(Iso8601, RejectsEverythingElse) {
    for (const char *text : {"", "2026", "2026-03-07", "2026-3-07T21:05:00Z", "2026-02-30T00:00:00Z",
                             "2026-03-07T24:00:00Z", "2026-03-07T21:60:00Z", "2026-03-07T21:05:60Z",
                             "2026-03-07T21:05Z", "2026-03-07T21:05:00.Z", "2026-03-07T21:05:00.1234567Z",
                             "2026-03-07T21:05:00Zjunk", "2026-03-07T21:05:00+1", "2026-03-07T21:05:00+01:",
                             "2026-03-07T21:05:00+24:00", "2026-03-07X21:05:00Z", "not a time",
                             "2026-03-07T21:05:00 "}) {
        EXPECT_THROW(parseIso8601(text), FormatError) << text;
    }
}

QCoro::Task<int> step(std::vector<int> &log, int id, int delayMs, bool fail) {
    log.push_back(id * 10);
    co_await QCoro::sleepFor(milliseconds{delayMs});
    log.push_back(id * 10 + 1);
    if (fail) throw StateError("step " + std::to_string(id) + " failed");
    co_return id;
}

TEST(SerialChain, RunsStepsOneAtATimeInCallOrderAndAFailureStaysWithItsCaller) {
    SerialChain chain;
    std::vector<int> log;
    // The first step is slowest: without the chain the later ones would finish first.
    auto first = chain.run([&] { return step(log, 1, 30, false); });
    auto second = chain.run([&] { return step(log, 2, 10, true); });
    auto third = chain.run([&] { return step(log, 3, 0, false); });

    EXPECT_EQ(test::run(std::move(first)), 1);
    EXPECT_EQ(test::failureOf(std::move(second)), "Bad state: step 2 failed");
    EXPECT_EQ(test::run(std::move(third)), 3);
    test::run(chain.drained());
    EXPECT_EQ(log, (std::vector<int>{10, 11, 20, 21, 30, 31}));
}

QCoro::Task<> failLater() {
    co_await QCoro::sleepFor(milliseconds{1});
    throw ArgumentError("boom");
}

TEST(StartDetached, RoutesAFailureToItsHandler) {
    std::string seen;
    bool done = false;
    startDetached(failLater(), "test task", [&](std::exception_ptr e) {
        seen = describeException(e);
        done = true;
    });
    QCoro::waitFor([&]() -> QCoro::Task<> {
        while (!done) co_await QCoro::sleepFor(milliseconds{1});
    }());
    EXPECT_EQ(seen, "Invalid argument(s): boom");
}

TEST(StartDetached, WithoutAHandlerTheFailureIsLogged) {
    static QStringList messages;
    messages.clear();
    const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        messages << text;
    });
    startDetached(failLater(), "background thing");
    QCoro::waitFor([&]() -> QCoro::Task<> {
        while (messages.isEmpty()) co_await QCoro::sleepFor(milliseconds{1});
    }());
    qInstallMessageHandler(previous);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.front().contains(QStringLiteral("background thing failed: Invalid argument(s): boom")))
        << messages.front().toStdString();
}

TEST(ErrorTexts, CarryTheirPrefixes) {
    EXPECT_STREQ(StateError("x").what(), "Bad state: x");
    EXPECT_STREQ(UnsupportedError("x").what(), "Unsupported operation: x");
    EXPECT_STREQ(ArgumentError("x").what(), "Invalid argument(s): x");
    EXPECT_STREQ(HttpException("x").what(), "HttpException: x");
    EXPECT_STREQ(SocketException("x").what(), "SocketException: x");
    EXPECT_STREQ(FileSystemError("Creation failed", "/p", 13).what(),
                 "FileSystemException: Creation failed, path = '/p' (OS Error: Permission denied, errno = 13)");
}

} // namespace
