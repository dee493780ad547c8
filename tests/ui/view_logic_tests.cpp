// The screens' view logic: formats, the level threshold, status labels and tones, enabling
// rules, the toast rule and the recording list model.

#include <QSignalSpy>
#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "screens/recording_list_model.h"
#include "screens/view_logic.h"
#include "view_logic_test_controller.h"

namespace quillmark::view {
namespace {

// The cases expect sub-second remainders to be dropped (999 ms gives 00:00:00), 360,000,000 ms to
// show as 100 hours rather than wrapping at two digits, and a negative duration to read as zero.
TEST(FormatDuration, WritesHoursMinutesSecondsWithoutCappingHours) {
    const struct {
        std::int64_t ms;
        const char *text;
    } cases[] = {
        {0, "00:00:00"},         {999, "00:00:00"},       {61'000, "00:01:01"},
        {3'599'000, "00:59:59"}, {3'600'000, "01:00:00"}, {360'000'000, "100:00:00"},
        {-5'000, "00:00:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatDuration(c.ms), QString::fromLatin1(c.text)) << c.ms;
}

// Builds a wall-clock time in the machine's own zone, so each expected text below holds in
// whatever zone the tests run.
QDateTime local(int y, int mo, int d, int h, int mi) {
    return QDateTime(QDate(y, mo, d), QTime(h, mi), Qt::LocalTime);
}

// Midnight and noon read as 12 AM and 12 PM; the month and day are padded to two digits but the
// hour and a three-digit year are not, as the 987 case shows.
TEST(FormatDateTime, UsesTheLocalTwelveHourClock) {
    const struct {
        QDateTime at;
        const char *text;
    } cases[] = {
        {local(2026, 3, 7, 21, 5), "03/07/2026 9:05 PM"},
        {local(2026, 12, 1, 0, 30), "12/01/2026 12:30 AM"},
        {local(2026, 12, 1, 12, 0), "12/01/2026 12:00 PM"},
        {local(2026, 1, 9, 11, 59), "01/09/2026 11:59 AM"},
        {local(987, 1, 9, 13, 0), "01/09/987 1:00 PM"},
    };
    // Handed in as UTC, as the controller stores them: the conversion to local time is tested too.
    for (const auto &c : cases)
        EXPECT_EQ(formatDateTime(c.at.toUTC()), QString::fromLatin1(c.text));
}

// The same instants as the twelve-hour test, with the hour padded to two digits, so half past
// midnight reads 00:30.
TEST(FormatUpdateTimestamp, UsesTheLocalTwentyFourHourClock) {
    const struct {
        QDateTime at;
        const char *text;
    } cases[] = {
        {local(2026, 3, 7, 21, 5), "03/07/2026 21:05"},
        {local(2026, 12, 1, 0, 30), "12/01/2026 00:30"},
        {local(2026, 12, 1, 12, 0), "12/01/2026 12:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatUpdateTimestamp(c.at.toUTC()), QString::fromLatin1(c.text));
}

// GiB is 2^30, so 53,687,091,200 bytes is exactly 50 GiB and 268,435,456 is 0.25 GiB; GiB / 20
// truncates to 53,687,091, a hair under 0.05, so one byte either side lands on 0.0 and 0.1.
// Negative sizes read as zero, and INT64_MAX gives 2^33 with a zero decimal.
TEST(FormatGigabytes, OneDecimalRoundedHalfUp) {
    constexpr std::int64_t GiB = std::int64_t{1} << 30;
    const struct {
        std::int64_t bytes;
        const char *text;
    } cases[] = {
        {53'687'091'200, "50.0 GB"},
        {268'435'456, "0.3 GB"}, // 0.25 rounds up
        {0, "0.0 GB"},
        {GiB / 20 - 1, "0.0 GB"}, // just below 0.05
        {GiB / 20 + 1, "0.1 GB"}, // just above 0.05
        {GiB * 2 - 1, "2.0 GB"},  // rounding carries into the whole part
        {-1, "0.0 GB"},
        {std::numeric_limits<std::int64_t>::max(), "8589934592.0 GB"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(formatGigabytes(c.bytes), QString::fromLatin1(c.text)) << c.bytes;
}

// The red threshold lies between 0.78 and 0.79. Clamping keeps the bar within 0 to 1 and maps NaN
// to 0, while the red check reads the raw level, so 1.7 is red and NaN is not.
TEST(LevelMeter, ClampsAndTurnsRedAboveTheThreshold) {
    const struct {
        double level;
        double shown;
        bool red;
    } cases[] = {
        {0.78, 0.78, false}, {0.79, 0.79, true}, {0.0, 0.0, false},          {1.0, 1.0, true},
        {1.7, 1.0, true},    {-0.3, 0.0, false}, {std::nan(""), 0.0, false},
    };
    for (const auto &c : cases) {
        EXPECT_DOUBLE_EQ(clampLevel(c.level), c.shown) << c.level;
        EXPECT_EQ(levelUsesErrorEnd(c.level), c.red) << c.level;
    }
}

// Of the thirteen statuses, four offer retry: stopped, waiting for network, queued for upload and
// the recoverable failure.
TEST(RecordingStatusView, LabelToneAndRetryForEveryStatus) {
    using S = RecordingStatus;
    const struct {
        S status;
        const char *label;
        Tone tone;
        bool retry;
    } cases[] = {
        {S::ready, "Ready", Tone::neutral, false},
        {S::recording, "Recording", Tone::neutral, false},
        {S::paused, "Paused", Tone::neutral, false},
        {S::interrupted, "Interrupted", Tone::neutral, false},
        {S::stopped, "Stopped", Tone::neutral, true}, // back after a restart: Upload offered
        {S::waitingForNetwork, "Waiting For Network", Tone::warning, true},
        {S::preparingUpload, "Preparing Upload", Tone::info, false},
        {S::uploadQueued, "Queued For Upload", Tone::neutral, true},
        {S::uploading, "Uploading", Tone::info, false},
        {S::processing, "Processing", Tone::info, false},
        {S::complete, "Complete", Tone::success, false},
        {S::failedRecoverable, "Needs Retry", Tone::warning, true},
        {S::failedFatal, "Failed", Tone::error, false},
    };
    // Pins the table to every status: a status added to kAllRecordingStatuses fails here until it
    // gets its own row.
    ASSERT_EQ(std::size(cases), kAllRecordingStatuses.size());
    for (const auto &c : cases) {
        EXPECT_EQ(statusLabel(c.status), QString::fromLatin1(c.label));
        EXPECT_EQ(statusTone(c.status), c.tone) << c.label;
        EXPECT_EQ(offersRetry(c.status), c.retry) << c.label;
    }
}

// Without a start time the recording id is the headline; with one, "Session " is put before the
// twelve-hour local text that formatDateTime gives.
TEST(Headline, SessionTimeOrTheId) {
    EXPECT_EQ(headlineFor(std::nullopt, QStringLiteral("rec-1")), QStringLiteral("rec-1"));
    EXPECT_EQ(headlineFor(local(2026, 3, 7, 21, 5).toUTC(), QStringLiteral("rec-1")),
              QStringLiteral("Session 03/07/2026 9:05 PM"));
}

// The first six aggregate fields are busy, signed in, campaign chosen, mic only, a source flag and
// the status. Mic only or the source flag is enough for the source, while busy, signed out or no
// campaign each turn Record off.
TEST(ControlRules, RecordNeedsSessionCampaignAndSourceAndNoBusy) {
    const struct {
        bool busy, signedIn, campaign, micOnly, source, enabled;
    } cases[] = {
        {false, true, true, true, false, true},   {false, true, true, false, true, true},
        {false, true, true, false, false, false}, {true, true, true, true, true, false},
        {false, false, true, true, true, false},  {false, true, false, true, true, false},
    };
    for (const auto &c : cases) {
        // The status stays ready, so only the five flags decide.
        const DashboardState s{c.busy,    c.signedIn, c.campaign,
                               c.micOnly, c.source,   RecordingStatus::ready};
        EXPECT_EQ(recordEnabled(s), c.enabled)
            << c.busy << c.signedIn << c.campaign << c.micOnly << c.source;
    }
}

// Busy turns every transport button off; among these cases resume is on only for paused and
// interrupted takes, and done only while a take is recording, paused or interrupted.
TEST(ControlRules, TransportButtonsByStatusAndBusy) {
    using S = RecordingStatus;
    const struct {
        S status;
        bool busy;
        bool pause, resume, done;
    } cases[] = {
        {S::recording, false, true, false, true},    {S::recording, true, false, false, false},
        {S::paused, false, true, true, true},        {S::interrupted, false, true, true, true},
        {S::interrupted, true, false, false, false}, {S::uploadQueued, false, true, false, false},
    };
    for (const auto &c : cases) {
        // Signed in, with a campaign and mic only, so the status and busy are the only inputs that
        // vary.
        const DashboardState s{c.busy, true, true, true, false, c.status};
        EXPECT_EQ(pauseEnabled(s), c.pause) << statusLabel(c.status).toStdString();
        EXPECT_EQ(resumeEnabled(s), c.resume) << statusLabel(c.status).toStdString();
        EXPECT_EQ(doneEnabled(s), c.done) << statusLabel(c.status).toStdString();
    }
    // For a stopped take the upload decision follows busy alone here, and sign-in stays off while
    // busy even when signed out.
    EXPECT_TRUE(uploadDecisionEnabled({false, true, true, true, false, S::stopped}));
    EXPECT_FALSE(uploadDecisionEnabled({true, true, true, true, false, S::stopped}));
    EXPECT_FALSE(signInEnabled({true, false, false, true, false, S::ready}));
}

TEST(ControlRules, ADisabledRecordSaysWhyAndWhatToDo) {
    // Copies one baseline in which Record is allowed and lets each case change only the fields it
    // names, so each reason is tied to a single cause.
    const auto state = [](auto change) {
        DashboardState s{false, true, true, true, false, RecordingStatus::ready, true, false, true};
        change(s);
        return s;
    };
    const struct {
        const char *what;
        DashboardState state;
        const char *reason;
    } cases[] = {
        {"can record", state([](auto &) {}), ""},
        {"a take exists", state([](auto &s) { s.status = RecordingStatus::paused; }), ""},
        {"busy", state([](auto &s) { s.busy = true; }), "One moment\u2026"},
        {"signed out", state([](auto &s) { s.signedIn = false; }), "Sign in to record"},
        {"none chosen", state([](auto &s) { s.hasCampaign = false; }), "Choose a campaign"},
        {"none at all", state([](auto &s) { s.hasCampaign = s.hasCampaigns = false; }),
         "No campaigns yet \u2014 create one on Quillmark"},
        {"not answering", state([](auto &s) {
             // With the campaign service unavailable and nothing chosen, the reason changes to the
             // not-answering text; with a campaign still chosen, the next case expects no reason
             // at all.
             s.hasCampaign = s.hasCampaigns = false;
             s.campaignsUnavailable = true;
         }),
         "Quillmark is not answering \u2014 your last campaign is used when it is remembered"},
        {"not answering, last campaign remembered",
         state([](auto &s) { s.campaignsUnavailable = true; }), ""},
        {"no app chosen", state([](auto &s) { s.micOnly = false; }), "Choose the app to record"},
        {"no app offered", state([](auto &s) {
             // No source offered replaces the choose-the-app hint with one telling the user to
             // play audio or use Mic Only.
             s.micOnly = false;
             s.hasSources = false;
         }),
         "Play audio in the app to record, or choose Mic Only"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(recordBlockedReason(c.state), QString::fromUtf8(c.reason)) << c.what;
        // An empty reason goes with an enabled Record, except for a status other than ready: the
        // paused case has no reason yet Record is off, and the status check lets that row pass.
        EXPECT_EQ(recordEnabled(c.state) || c.state.status != RecordingStatus::ready,
                  QString::fromUtf8(c.reason).isEmpty())
            << c.what;
    }
    // The bool picks the wording for an unreachable service over the wording for an empty list.
    EXPECT_EQ(noCampaignsText(false), QStringLiteral("No campaigns yet"));
    EXPECT_EQ(noCampaignsText(true), QStringLiteral("Not answering"));
}

// With no reported size, busy alone chooses between Checking... and Unknown; a known size is
// written as formatGigabytes writes it.
TEST(DiskLine, ReportedSpaceOrCheckingOnlyWhileBusy) {
    EXPECT_EQ(diskLine(53'687'091'200, false), QStringLiteral("Disk: 50.0 GB free"));
    EXPECT_EQ(diskLine(std::nullopt, true), QStringLiteral("Disk: Checking..."));
    EXPECT_EQ(diskLine(std::nullopt, false), QStringLiteral("Disk: Unknown"));
}

// offer takes the status text first and the error text second; the cases expect a toast only for a
// text that differs from the last one seen, with errors lasting 6000 and statuses 4000.
TEST(ToastGate, EachNewTextOnceWithItsTone) {
    ToastGate gate;
    const QString err = QStringLiteral("Recorder preflight failed.");
    const QString info = QStringLiteral("Checking for desktop updates.");
    const Toast errorToast{err, Tone::error, 6000};
    const Toast infoToast{info, Tone::info, 4000};
    EXPECT_EQ(gate.offer(std::nullopt, err), std::vector<Toast>{errorToast});
    // The same text notified again and again: nothing new.
    EXPECT_TRUE(gate.offer(std::nullopt, err).empty());
    EXPECT_TRUE(gate.offer(std::nullopt, err).empty());
    // A status beside it: only the status is new.
    EXPECT_EQ(gate.offer(info, err), std::vector<Toast>{infoToast});
    // Cleared, then set again: shown again.
    EXPECT_TRUE(gate.offer(info, std::nullopt).empty());
    // The error was cleared by the call above, so the same error text counts as new, while the
    // unchanged status does not.
    EXPECT_EQ(gate.offer(info, err), std::vector<Toast>{errorToast});
    // Both new in one notification: status first, then the error that replaces it.
    ToastGate fresh;
    // A fresh gate has seen nothing, so both toasts come out, the status before the error.
    EXPECT_EQ(fresh.offer(info, err), (std::vector<Toast>{infoToast, errorToast}));
}

} // namespace
} // namespace quillmark::view

namespace quillmark {
namespace {

// Builds one list entry as the controller exposes it: upper-case status names, start time and
// chapter left as invalid QVariants when not given, and a fixed size of 1000 bytes.
QVariantMap recording(const QString &id, const char *status, const QVariant &startedAt = {},
                      const QVariant &chapterId = {}) {
    return {{QStringLiteral("id"), id},
            {QStringLiteral("status"), QString::fromLatin1(status)},
            {QStringLiteral("startedAt"), startedAt},
            {QStringLiteral("chapterId"), chapterId},
            {QStringLiteral("totalBytes"), qint64(1000)}};
}

TEST(RecordingListModel, ListsRecentRecordingsWithoutTheActiveOne) {
    test::FakeListController controller;
    controller.setRecent(
        {recording(QStringLiteral("a"), "COMPLETE", QStringLiteral("2026-03-07T21:05:00.000Z"),
                   QStringLiteral("ch-1")),
         recording(QStringLiteral("b"), "RECORDING"),
         recording(QStringLiteral("c"), "FAILED_FATAL")});
    // The active recording b also sits in the recent list; the model drops it, leaving a and c as
    // rows 0 and 1.
    controller.setActive(recording(QStringLiteral("b"), "RECORDING"));
    RecordingListModel model;
    // setController reads the controller's lists at once: the row count is checked right after,
    // with no notification emitted.
    model.setController(&controller);
    ASSERT_EQ(model.rowCount(), 2);
    // Reads a cell through index and role, the way a view would.
    const auto at = [&](int row, RecordingListModel::Role role) {
        return model.data(model.index(row), role);
    };
    EXPECT_EQ(at(0, RecordingListModel::RecordingIdRole).toString(), QStringLiteral("a"));
    EXPECT_EQ(at(0, RecordingListModel::StatusLabelRole).toString(), QStringLiteral("Complete"));
    EXPECT_EQ(at(0, RecordingListModel::ToneRole).toInt(), int(view::Tone::success));
    EXPECT_EQ(at(0, RecordingListModel::ChapterIdRole).toString(), QStringLiteral("ch-1"));
    EXPECT_TRUE(
        at(0, RecordingListModel::HeadlineRole).toString().startsWith(QStringLiteral("Session ")));
    EXPECT_EQ(at(1, RecordingListModel::RecordingIdRole).toString(), QStringLiteral("c"));
    // c has no startedAt, so its headline falls back to its id.
    EXPECT_EQ(at(1, RecordingListModel::HeadlineRole).toString(), QStringLiteral("c"));
    EXPECT_EQ(at(1, RecordingListModel::ToneRole).toInt(), int(view::Tone::error));
    EXPECT_FALSE(at(1, RecordingListModel::OffersRetryRole).toBool());
}

// 10,000 rows make a reset-based update stand out: one changed status must yield a single
// dataChanged spanning row 42 alone.
TEST(RecordingListModel, AStatusChangeUpdatesOneRowWithoutAReset) {
    test::FakeListController controller;
    QVariantList list;
    for (int i = 0; i < 10'000; ++i)
        list.append(recording(QString::number(i), "UPLOAD_QUEUED"));
    controller.setRecent(list);
    RecordingListModel model;
    model.setController(&controller);
    ASSERT_EQ(model.rowCount(), 10'000);

    // The spies are attached after the initial load, so only the updates below are counted.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
    list[42] = recording(QStringLiteral("42"), "UPLOADING");
    controller.setRecent(list);
    // The fake's setters emit nothing, so each update is followed by an explicit changed(),
    // standing in for the controller's notification.
    Q_EMIT controller.changed();
    EXPECT_EQ(resets.count(), 0);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).value<QModelIndex>().row(), 42);
    EXPECT_EQ(changes.at(0).at(1).value<QModelIndex>().row(), 42);
    EXPECT_EQ(model.data(model.index(42), RecordingListModel::StatusLabelRole).toString(),
              QStringLiteral("Uploading"));

    // A notification that changed nothing in the list touches no row.
    Q_EMIT controller.changed();
    EXPECT_EQ(changes.count(), 1);

    // A recording more: the rows are read anew.
    QSignalSpy counts(&model, &RecordingListModel::countChanged);
    // Prepending shifts every row and changes the count, so a reset and one countChanged are
    // expected here instead of row changes.
    list.prepend(recording(QStringLiteral("new"), "STOPPED"));
    controller.setRecent(list);
    Q_EMIT controller.changed();
    EXPECT_EQ(resets.count(), 1);
    EXPECT_EQ(counts.count(), 1);
    EXPECT_EQ(model.rowCount(), 10'001);
}

// The rows keep the order of the takes, newest first, however the controller orders them (by
// last change, so an upload moving on puts its row first there).
TEST(RecordingListModel, RowsKeepTheOrderOfTheTakesWhileTheirStatusChanges) {
    // Every take shares one createdAt, so only startedAt tells them apart; a null start stands for
    // a take that never started.
    const auto take = [](const char *id, const char *status, const char *startedAt) {
        QVariantMap m =
            recording(QString::fromLatin1(id), status,
                      startedAt ? QVariant(QString::fromLatin1(startedAt)) : QVariant());
        m.insert(QStringLiteral("createdAt"), QStringLiteral("2026-03-07T18:30:00.000Z"));
        return m;
    };
    test::FakeListController controller;
    controller.setRecent({take("b", "UPLOADING", "2026-03-07T18:34:00.000Z"),
                          take("c", "COMPLETE", "2026-03-07T18:32:00.000Z"),
                          take("a", "UPLOAD_QUEUED", "2026-03-07T18:33:00.000Z"),
                          take("never-started", "STOPPED", nullptr)});
    RecordingListModel model;
    model.setController(&controller);
    const auto ids = [&model] {
        QStringList out;
        for (int i = 0; i < model.rowCount(); ++i)
            out << model.data(model.index(i), RecordingListModel::RecordingIdRole).toString();
        return out.join(QLatin1Char(' '));
    };
    // The controller lists b, c, a; the expected order follows startedAt newest first (18:34,
    // 18:33, 18:32), with the unstarted take last.
    EXPECT_EQ(ids(), QStringLiteral("b a c never-started"));

    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    // The controller now lists a first, since its status moved on; the rows must stay in place and
    // only a's row, index 1, changes.
    controller.setRecent({take("a", "UPLOADING", "2026-03-07T18:33:00.000Z"),
                          take("b", "COMPLETE", "2026-03-07T18:34:00.000Z"),
                          take("c", "COMPLETE", "2026-03-07T18:32:00.000Z"),
                          take("never-started", "STOPPED", nullptr)});
    Q_EMIT controller.changed();
    EXPECT_EQ(ids(), QStringLiteral("b a c never-started"));
    EXPECT_EQ(resets.count(), 0) << "the rows on screen were rebuilt";
    EXPECT_EQ(model.data(model.index(1), RecordingListModel::StatusLabelRole).toString(),
              QStringLiteral("Uploading"));
}

} // namespace
} // namespace quillmark
