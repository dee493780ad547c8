#pragma once
// What the screens show, decided in one place so it can be tested without drawing anything:
// text formats, status labels and tones, the enabling rules of the recording controls and
// the toast rule.

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

#include "models/recording_status.h"

namespace quillmark::view {

// Colour families of pills, dots, banners and toasts; the values are the theme's.
enum class Tone { neutral = 0, info = 1, success = 2, warning = 3, error = 4 };

// "HH:MM:SS"; hours are not capped ("100:00:00"). Negative input counts as zero.
QString formatDuration(std::int64_t milliseconds);
// Local time, "MM/DD/YYYY h:MM AM".
QString formatDateTime(const QDateTime &instant);
// Local time, "MM/DD/YYYY HH:MM".
QString formatUpdateTimestamp(const QDateTime &instant);
// Bytes in GiB with one decimal rounded half up, "50.0 GB". Negative input counts as zero.
QString formatGigabytes(std::int64_t bytes);

// The level clamped to [0, 1]; anything that is not a number is silence.
double clampLevel(double level);
// Above 0.78 the meter's bar ends in the error colour instead of gold.
bool levelUsesErrorEnd(double level);

QString statusLabel(RecordingStatus status);
Tone statusTone(RecordingStatus status);
// A row offers Retry for recordings the upload queue has given up on or not reached yet.
bool offersRetry(RecordingStatus status);

// "Session " + the start time, or the id when the recording never started.
QString headlineFor(const std::optional<QDateTime> &startedAt, const QString &id);

// What the recording controls depend on.
struct DashboardState {
    bool busy = false;
    bool signedIn = false;
    bool hasCampaign = false;
    bool micOnly = true;
    bool hasSource = false;
    // The active recording's status; `ready` without one.
    RecordingStatus status = RecordingStatus::ready;
    // The campaign list has entries; it could not be loaded because the service does not answer.
    bool hasCampaigns = false;
    bool campaignsUnavailable = false;
    // Apps are offered for capture.
    bool hasSources = false;
};

bool isHeld(RecordingStatus status);
bool signInEnabled(const DashboardState &s);
bool recordEnabled(const DashboardState &s);
bool pauseEnabled(const DashboardState &s);
bool resumeEnabled(const DashboardState &s);
bool doneEnabled(const DashboardState &s);
// "Upload Chapter" and "Discard".
bool uploadDecisionEnabled(const DashboardState &s);
// Why Record cannot be pressed, and what to do about it, in one short line; empty when it can
// be pressed or is not shown (a take exists).
QString recordBlockedReason(const DashboardState &s);
// What an empty campaign picker shows instead of opening empty.
QString noCampaignsText(bool campaignsUnavailable);

// The disk line of the gear menu. Without a reported value it reads "Checking..." only while
// start-up or a command is still running; after that it says the space is unknown instead of
// pretending a check is under way.
QString diskLine(const std::optional<std::int64_t> &freeBytes, bool busy);

struct Toast {
    QString text;
    Tone tone = Tone::info;
    int durationMs = 4000;
    bool operator==(const Toast &) const = default;
};

int toastDurationMs(Tone tone);

// Shows each new status or error text once: the same text notified again is not shown again;
// a text that was cleared and set again is.
class ToastGate {
public:
    // The toasts to show for one notification, in order (each replaces the one before).
    std::vector<Toast> offer(const std::optional<QString> &statusMessage,
                             const std::optional<QString> &errorMessage);

private:
    std::optional<QString> lastStatus_;
    std::optional<QString> lastError_;
};

} // namespace quillmark::view
