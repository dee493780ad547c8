/*
 * Turns recording data and dashboard flags into the text, tones and enabled states the screens
 * show. The formatters share twoDigits and datePart, so every date reads month/day/year with
 * zero-padded parts. Status functions switch on RecordingStatus, and the enabling rules read a
 * single DashboardState. ToastGate keeps the last status and error text between calls to offer, so
 * a repeated notification shows its toast only once.
 */
#include "screens/view_logic.h"

#include <cmath>

namespace quillmark::view {

namespace {
QString twoDigits(std::int64_t n) {
    // Pads to at least two digits without truncating: 5 gives "05" and 123 gives "123".
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}
QString datePart(const QDateTime &local) {
    const QDate d = local.date();
    return twoDigits(d.month()) + QLatin1Char('/') + twoDigits(d.day()) + QLatin1Char('/') +
           QString::number(d.year());
}
} // namespace

QString formatDuration(std::int64_t milliseconds) {
    const std::int64_t ms = milliseconds < 0 ? 0 : milliseconds;
    // For example, 3725000 ms is 1 hour, 62 mod 60 = 2 minutes and 3725 mod 60 = 5 seconds, giving
    // "01:02:05". Fractions of a second are dropped.
    const std::int64_t hours = ms / 3'600'000;
    const std::int64_t minutes = (ms / 60'000) % 60;
    const std::int64_t seconds = (ms / 1000) % 60;
    return twoDigits(hours) + QLatin1Char(':') + twoDigits(minutes) + QLatin1Char(':') +
           twoDigits(seconds);
}

QString formatDateTime(const QDateTime &instant) {
    const QDateTime local = instant.toLocalTime();
    const int hour = local.time().hour();
    // Midnight and noon both map to 12: hour 0 gives "12:.. AM" and hour 13 gives "1:.. PM".
    const int hour12 = hour % 12 == 0 ? 12 : hour % 12;
    return datePart(local) + QLatin1Char(' ') + QString::number(hour12) + QLatin1Char(':') +
           twoDigits(local.time().minute()) +
           (hour < 12 ? QStringLiteral(" AM") : QStringLiteral(" PM"));
}

QString formatUpdateTimestamp(const QDateTime &instant) {
    const QDateTime local = instant.toLocalTime();
    return datePart(local) + QLatin1Char(' ') + twoDigits(local.time().hour()) + QLatin1Char(':') +
           twoDigits(local.time().minute());
}

QString formatGigabytes(std::int64_t bytes) {
    constexpr std::int64_t kGiB = std::int64_t{1} << 30;
    const std::int64_t b = bytes < 0 ? 0 : bytes;
    // Whole and remainder apart, so that no byte count can overflow the rounding.
    std::int64_t whole = b / kGiB;
    // Rounds the remainder to tenths, half up. For example, 1.5 GiB gives whole 1 and tenths
    // (536870912 * 10 + 536870912) / 1073741824 = 5, so "1.5 GB".
    std::int64_t tenths = ((b % kGiB) * 10 + kGiB / 2) / kGiB;
    // A remainder of 0.95 GiB or more rounds to ten tenths, which is carried into the whole part:
    // 1.96 GiB gives "2.0 GB".
    if (tenths == 10) {
        ++whole;
        tenths = 0;
    }
    return QString::number(whole) + QLatin1Char('.') + QString::number(tenths) +
           QStringLiteral(" GB");
}

double clampLevel(double level) {
    // Checked first because NaN compares false with both bounds and would otherwise pass through
    // unchanged.
    if (std::isnan(level)) return 0;
    return level < 0 ? 0 : (level > 1 ? 1 : level);
}

bool levelUsesErrorEnd(double level) {
    // For example, 0.78 itself keeps the gold end, while 0.79, or anything above 1, ends in the
    // error colour.
    return clampLevel(level) > 0.78;
}

QString statusLabel(RecordingStatus status) {
    switch (status) {
    case RecordingStatus::ready:
        return QStringLiteral("Ready");
    case RecordingStatus::recording:
        return QStringLiteral("Recording");
    case RecordingStatus::paused:
        return QStringLiteral("Paused");
    case RecordingStatus::interrupted:
        return QStringLiteral("Interrupted");
    case RecordingStatus::stopped:
        return QStringLiteral("Stopped");
    case RecordingStatus::waitingForNetwork:
        return QStringLiteral("Waiting For Network");
    case RecordingStatus::preparingUpload:
        return QStringLiteral("Preparing Upload");
    case RecordingStatus::uploadQueued:
        return QStringLiteral("Queued For Upload");
    case RecordingStatus::uploading:
        return QStringLiteral("Uploading");
    case RecordingStatus::processing:
        return QStringLiteral("Processing");
    case RecordingStatus::complete:
        return QStringLiteral("Complete");
    case RecordingStatus::failedRecoverable:
        return QStringLiteral("Needs Retry");
    case RecordingStatus::failedFatal:
        return QStringLiteral("Failed");
    }
    // Reached only for a value outside the enumeration.
    return QStringLiteral("Ready");
}

Tone statusTone(RecordingStatus status) {
    switch (status) {
    case RecordingStatus::waitingForNetwork:
    case RecordingStatus::failedRecoverable:
        return Tone::warning;
    case RecordingStatus::preparingUpload:
    case RecordingStatus::uploading:
    case RecordingStatus::processing:
        return Tone::info;
    case RecordingStatus::complete:
        return Tone::success;
    case RecordingStatus::failedFatal:
        return Tone::error;
    // ready, recording, paused, interrupted, stopped and uploadQueued all fall here.
    default:
        return Tone::neutral;
    }
}

bool offersRetry(RecordingStatus status) {
    // A stopped take that came back after a restart still waits for the user's choice.
    return status == RecordingStatus::failedRecoverable ||
           status == RecordingStatus::waitingForNetwork ||
           status == RecordingStatus::uploadQueued || status == RecordingStatus::stopped;
}

QString headlineFor(const std::optional<QDateTime> &startedAt, const QString &id) {
    // A start time that is present but invalid also falls back to the id.
    if (startedAt && startedAt->isValid())
        return QStringLiteral("Session ") + formatDateTime(*startedAt);
    return id;
}

bool isHeld(RecordingStatus status) {
    return status == RecordingStatus::paused || status == RecordingStatus::interrupted;
}
bool signInEnabled(const DashboardState &s) {
    return !s.busy;
}
bool recordEnabled(const DashboardState &s) {
    // Mic-only capture needs no app source; otherwise a source must be chosen.
    return !s.busy && s.signedIn && s.hasCampaign && (s.micOnly || s.hasSource);
}
bool pauseEnabled(const DashboardState &s) {
    return !s.busy;
}
bool resumeEnabled(const DashboardState &s) {
    return isHeld(s.status) && !s.busy;
}
bool doneEnabled(const DashboardState &s) {
    return s.status != RecordingStatus::uploadQueued && !s.busy;
}
bool uploadDecisionEnabled(const DashboardState &s) {
    return !s.busy;
}

QString recordBlockedReason(const DashboardState &s) {
    // No reason is given while a take exists or while Record is enabled. The checks below follow
    // recordEnabled's conditions in order, so only the first unmet one is named: busy and signed
    // out shows "One moment…".
    if (s.status != RecordingStatus::ready || recordEnabled(s)) return {};
    if (s.busy) return QStringLiteral("One moment\u2026");
    if (!s.signedIn) return QStringLiteral("Sign in to record");
    // Without a campaign, the unavailable case is reported before the empty-list case.
    if (!s.hasCampaign) {
        if (s.campaignsUnavailable)
            return QStringLiteral("Quillmark is not answering \u2014 your last campaign is used "
                                  "when it is remembered");
        return s.hasCampaigns ? QStringLiteral("Choose a campaign")
                              : QStringLiteral("No campaigns yet \u2014 create one on Quillmark");
    }
    // Reached only when a campaign is set, micOnly is off and no source is chosen.
    return s.hasSources ? QStringLiteral("Choose the app to record")
                        : QStringLiteral("Play audio in the app to record, or choose Mic Only");
}

QString noCampaignsText(bool campaignsUnavailable) {
    return campaignsUnavailable ? QStringLiteral("Not answering")
                                : QStringLiteral("No campaigns yet");
}

QString diskLine(const std::optional<std::int64_t> &freeBytes, bool busy) {
    if (freeBytes)
        return QStringLiteral("Disk: ") + formatGigabytes(*freeBytes) + QStringLiteral(" free");
    return busy ? QStringLiteral("Disk: Checking...") : QStringLiteral("Disk: Unknown");
}

int toastDurationMs(Tone tone) {
    // Errors stay 6 seconds; every other tone stays 4.
    return tone == Tone::error ? 6000 : 4000;
}

std::vector<Toast> ToastGate::offer(const std::optional<QString> &statusMessage,
                                    const std::optional<QString> &errorMessage) {
    std::vector<Toast> toasts;
    const auto step = [&toasts](std::optional<QString> &last, const std::optional<QString> &now,
                                Tone tone) {
        if (!now) {
            last.reset();
        } else if (now != last) {
            last = now;
            toasts.push_back(Toast{*now, tone, toastDurationMs(tone)});
        }
    };
    // Status is handled before error, so when both change in one call the error toast comes last.
    step(lastStatus_, statusMessage, Tone::info);
    step(lastError_, errorMessage, Tone::error);
    return toasts;
}

} // namespace quillmark::view
