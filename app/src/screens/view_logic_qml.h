#pragma once
// The screens' view logic as QML sees it: `ViewLogic` (stateless helpers) and `ToastFeed`
// (the toast rule for one screen).

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "screens/view_logic.h"

namespace quillmark {

class ViewLogic : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    explicit ViewLogic(QObject *parent = nullptr) : QObject(parent) {}

    Q_INVOKABLE QString formatDuration(double milliseconds) const;
    // Each takes an ISO-8601 instant as the controller hands it out; "" when there is none.
    Q_INVOKABLE QString formatDateTime(const QVariant &iso) const;
    Q_INVOKABLE QString formatUpdateTimestamp(const QVariant &iso) const;
    Q_INVOKABLE QString formatGigabytes(double bytes) const;
    Q_INVOKABLE double clampLevel(double level) const;
    Q_INVOKABLE bool levelUsesErrorEnd(double level) const;
    // By the status's database text ("FAILED_RECOVERABLE").
    Q_INVOKABLE QString statusLabel(const QString &status) const;
    Q_INVOKABLE int statusTone(const QString &status) const;
    Q_INVOKABLE bool offersRetry(const QString &status) const;
    Q_INVOKABLE QString headline(const QVariantMap &recording) const;
    // {signIn, record, recordReason, pause, resume, done, upload, discard, held} from {busy,
    // signedIn, hasCampaign, hasCampaigns, campaignsUnavailable, micOnly, hasSource, hasSources,
    // status}.
    Q_INVOKABLE QVariantMap controlRules(const QVariantMap &state) const;
    Q_INVOKABLE QString noCampaignsText(bool campaignsUnavailable) const;
    Q_INVOKABLE QString diskLine(const QVariant &freeBytes, bool busy) const;
    Q_INVOKABLE int toastDurationMs(int tone) const;
};

// Fed with every controller notification; emits `toast` for each text to show.
class ToastFeed : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    explicit ToastFeed(QObject *parent = nullptr) : QObject(parent) {}
    // Undefined, null or "" count as no message.
    Q_INVOKABLE void offer(const QVariant &statusMessage, const QVariant &errorMessage);

Q_SIGNALS:
    void toast(const QString &text, int tone, int durationMs);

private:
    view::ToastGate gate_;
};

} // namespace quillmark
