#pragma once
// The recent recordings of the bottom tray as a list model, so that the tray's ListView
// creates rows only for what is on screen: ten thousand recordings cost no more to draw than
// ten. Rows are re-read on every controller notification; when only row contents changed
// (the usual case: a status moved on) just those rows are updated.

#include <QAbstractListModel>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

#include "models/recording_status.h"

namespace quillmark {

class RecorderController;

class RecordingListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    // A RecorderController, or any object with the same `recentRecordings` (list of maps),
    // `activeRecording` (map) properties and a `changed` signal.
    Q_PROPERTY(QObject *controller READ controller WRITE setController NOTIFY controllerChanged)
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    enum Role {
        RecordingIdRole = Qt::UserRole + 1,
        StatusRole,
        StatusLabelRole,
        ToneRole,
        HeadlineRole,
        ChapterIdRole,
        OffersRetryRole,
        UploadSizeRole,
        // The campaign's name (when known) and the recording's length, to tell rows apart.
        DetailRole,
    };

    explicit RecordingListModel(QObject *parent = nullptr);

    QObject *controller() const { return controller_; }
    void setController(QObject *controller);
    int count() const { return static_cast<int>(rows_.size()); }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Re-reads the controller: the recent recordings without the active one, in its order.
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void controllerChanged();
    void countChanged();

private:
    struct Row {
        QString id;
        RecordingStatus status = RecordingStatus::ready;
        qint64 startedAtMs = 0;
        bool hasStartedAt = false;
        QString chapterId;
        qint64 uploadSize = 0;
        QString campaignName;
        qint64 durationMs = 0;
        bool operator==(const Row &) const = default;
    };
    std::vector<Row> readRows() const;
    // Whether the rows already show the controller's list.
    bool matches(const RecorderController &controller) const;

    QPointer<QObject> controller_;
    QMetaObject::Connection subscription_;
    std::vector<Row> rows_;
};

} // namespace quillmark
