#pragma once
// The recent recordings of the bottom tray as a list model, so that the tray's ListView
// creates rows only for what is on screen: ten thousand recordings cost no more to draw than
// ten. Rows are re-read on every controller notification; when only row contents changed
// (the usual case: a status moved on) just those rows are updated.
//
// Rows are in the order of the takes, newest first (start time, else creation time). The
// controller's list is ordered by last change, which moves a row up each time its upload
// advances; shown that way the rows would swap places under the user's pointer.

#include <QAbstractListModel>
#include <QDateTime>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <string>
#include <unordered_map>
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

    // Re-reads the controller: the recent recordings without the active one, newest take first.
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
        qint64 createdAtMs = 0;
        QString chapterId;
        qint64 uploadSize = 0;
        QString campaignName;
        qint64 durationMs = 0;
        bool operator==(const Row &) const = default;
    };
    std::vector<Row> readRows() const;
    static void sortByTake(std::vector<Row> &rows);
    void indexRows();
    // Whether the rows already show the controller's list.
    bool matches(const RecorderController &controller) const;

    QPointer<QObject> controller_;
    QMetaObject::Connection subscription_;
    std::vector<Row> rows_;
    // Row of each id, so that a notification is checked against the rows in any order without
    // sorting again.
    std::unordered_map<std::string, std::size_t> rowOf_;
};

} // namespace quillmark
