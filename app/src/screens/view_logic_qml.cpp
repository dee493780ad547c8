/*
 * Adapts the view:: rules to QML's loosely typed values. ViewLogic's methods each convert QVariant
 * or string arguments into optional text, a UTC instant or a RecordingStatus, call the matching
 * view:: function, and hand the result back as QString, int, bool or QVariantMap; they keep no
 * state. ToastFeed is the stateful part: its gate_ decides which status and error messages become
 * toasts, and each toast it yields is emitted with its tone as an int.
 */
#include "screens/view_logic_qml.h"

#include <optional>

#include "core/timestamp.h"
#include "models/recording_status.h"

namespace quillmark {

namespace {
// Undefined, null and empty values all become nullopt, so callers need only one check for "no
// text".
std::optional<QString> optionalText(const QVariant &v) {
    if (!v.isValid() || v.isNull()) return std::nullopt;
    const QString text = v.toString();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

// Goes through epoch milliseconds to build a UTC QDateTime. Any exception from parsing or
// converting gives nullopt, so a malformed text from QML shows as no time instead of propagating
// an exception.
std::optional<QDateTime> instantOf(const QVariant &iso) {
    const auto text = optionalText(iso);
    if (!text) return std::nullopt;
    try {
        return QDateTime::fromMSecsSinceEpoch(
            toEpochMilliseconds(parseIso8601(text->toStdString())), Qt::UTC);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// How unknown or empty text maps to a status is decided by recordingStatusFromDatabase.
RecordingStatus statusOf(const QString &text) {
    return recordingStatusFromDatabase(text.toStdString());
}
} // namespace

QString ViewLogic::formatDuration(double milliseconds) const {
    // QML numbers arrive as double; the cast truncates toward zero, so 1999.7 ms becomes 1999.
    return view::formatDuration(static_cast<std::int64_t>(milliseconds));
}
QString ViewLogic::formatDateTime(const QVariant &iso) const {
    const auto t = instantOf(iso);
    // No instant, or one that fails to parse, gives an empty QString.
    return t ? view::formatDateTime(*t) : QString();
}
QString ViewLogic::formatUpdateTimestamp(const QVariant &iso) const {
    const auto t = instantOf(iso);
    return t ? view::formatUpdateTimestamp(*t) : QString();
}
QString ViewLogic::formatGigabytes(double bytes) const {
    // Truncates like formatDuration: 1.9 bytes becomes 1.
    return view::formatGigabytes(static_cast<std::int64_t>(bytes));
}
double ViewLogic::clampLevel(double level) const {
    return view::clampLevel(level);
}
bool ViewLogic::levelUsesErrorEnd(double level) const {
    return view::levelUsesErrorEnd(level);
}
QString ViewLogic::statusLabel(const QString &status) const {
    return view::statusLabel(statusOf(status));
}
int ViewLogic::statusTone(const QString &status) const {
    // The tone crosses to QML as its underlying int; toastDurationMs casts it back, so both sides
    // rely on the same numbering of view::Tone.
    return static_cast<int>(view::statusTone(statusOf(status)));
}
bool ViewLogic::offersRetry(const QString &status) const {
    return view::offersRetry(statusOf(status));
}

QString ViewLogic::headline(const QVariantMap &recording) const {
    // A missing or unparsable startedAt passes nullopt and leaves the fallback to headlineFor; a
    // missing id passes an empty string.
    return view::headlineFor(instantOf(recording.value(QStringLiteral("startedAt"))),
                             recording.value(QStringLiteral("id")).toString());
}

QVariantMap ViewLogic::controlRules(const QVariantMap &state) const {
    view::DashboardState s;
    s.busy = state.value(QStringLiteral("busy")).toBool();
    s.signedIn = state.value(QStringLiteral("signedIn")).toBool();
    s.hasCampaign = state.value(QStringLiteral("hasCampaign")).toBool();
    // micOnly defaults to true when the key is absent, while every other flag defaults to false;
    // an absent status is read as the status of empty text.
    s.micOnly = state.value(QStringLiteral("micOnly"), true).toBool();
    s.hasSource = state.value(QStringLiteral("hasSource")).toBool();
    s.status = statusOf(state.value(QStringLiteral("status")).toString());
    s.hasCampaigns = state.value(QStringLiteral("hasCampaigns")).toBool();
    s.campaignsUnavailable = state.value(QStringLiteral("campaignsUnavailable")).toBool();
    s.hasSources = state.value(QStringLiteral("hasSources")).toBool();
    // upload and discard are computed by the same rule, so the two buttons are always enabled
    // together.
    return {{QStringLiteral("signIn"), view::signInEnabled(s)},
            {QStringLiteral("record"), view::recordEnabled(s)},
            {QStringLiteral("recordReason"), view::recordBlockedReason(s)},
            {QStringLiteral("pause"), view::pauseEnabled(s)},
            {QStringLiteral("resume"), view::resumeEnabled(s)},
            {QStringLiteral("done"), view::doneEnabled(s)},
            {QStringLiteral("upload"), view::uploadDecisionEnabled(s)},
            {QStringLiteral("discard"), view::uploadDecisionEnabled(s)},
            {QStringLiteral("held"), view::isHeld(s.status)}};
}

QString ViewLogic::noCampaignsText(bool campaignsUnavailable) const {
    return view::noCampaignsText(campaignsUnavailable);
}

QString ViewLogic::diskLine(const QVariant &freeBytes, bool busy) const {
    std::optional<std::int64_t> bytes;
    // Only a present, non-null value is passed on; a value that cannot convert to a number becomes
    // 0 through toLongLong.
    if (freeBytes.isValid() && !freeBytes.isNull()) bytes = freeBytes.toLongLong();
    return view::diskLine(bytes, busy);
}

int ViewLogic::toastDurationMs(int tone) const {
    // The int is cast back without a range check, so it is expected to be a value statusTone
    // handed out.
    return view::toastDurationMs(static_cast<view::Tone>(tone));
}

void ToastFeed::offer(const QVariant &statusMessage, const QVariant &errorMessage) {
    // One offer can yield no toast, one, or several; they are emitted in the order the gate
    // returns them.
    for (const auto &t : gate_.offer(optionalText(statusMessage), optionalText(errorMessage))) {
        Q_EMIT toast(t.text, static_cast<int>(t.tone), t.durationMs);
    }
}

} // namespace quillmark
