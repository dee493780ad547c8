/*
 * Builds the tray's list rows from a controller and keeps a Qt list view in step with them.
 * setController subscribes refresh to the controller's changed() signal by name. refresh first
 * asks matches whether the rows already mirror the controller. If not, it calls readRows, which
 * reads a RecorderController directly or any other object through its QML properties, then sorts
 * by take time. rows_ and rowOf_ are rebuilt together by indexRows after each replacement, and
 * refresh then chooses between a full reset, an append at the end, or dataChanged over the changed
 * span.
 */
#include "screens/recording_list_model.h"

#include <QAnyStringView>
#include <QJSValue>
#include <QMetaMethod>
#include <QVariantList>
#include <QVariantMap>

#include <algorithm>

#include "controllers/recorder_controller.h"
#include "core/timestamp.h"
#include "screens/view_logic.h"

namespace quillmark {

namespace {
// A property declared in QML as `var` arrives as a JavaScript value.
QVariant plain(const QVariant &v) {
    // Unwraps a QJSValue into a plain QVariant so that toMap and toList below see maps and lists;
    // any other variant passes through unchanged.
    if (v.metaType() == QMetaType::fromType<QJSValue>()) return v.value<QJSValue>().toVariant();
    return v;
}
// The name of a campaign the controller knows: from the loaded list, or the one remembered
// while the list cannot load. Null when unknown.
const std::string *campaignNameIn(const RecorderController &c, const std::string &id) {
    // The loaded list is searched before the remembered choice. Returns a pointer into the
    // controller's own strings rather than a copy, which callers use at once.
    for (const CampaignSummary &campaign : c.campaigns())
        if (campaign.id == id) return &campaign.name;
    if (c.choices().campaign && c.choices().campaign->id == id) return &c.choices().campaign->name;
    return nullptr;
}
} // namespace

RecordingListModel::RecordingListModel(QObject *parent) : QAbstractListModel(parent) {}

void RecordingListModel::setController(QObject *controller) {
    // Setting the same controller again does nothing: no signal and no refresh.
    if (controller_ == controller) return;
    // The old subscription is dropped first, so a replaced controller no longer triggers refresh
    // on this model.
    QObject::disconnect(subscription_);
    controller_ = controller;
    if (controller) {
        const QMetaObject *meta = controller->metaObject();
        // Looked up by signature because the controller may be any QObject. An object without a
        // changed() signal is still read once below, but never refreshes the model by itself.
        const int signal = meta->indexOfSignal("changed()");
        if (signal >= 0) {
            subscription_ =
                QObject::connect(controller, meta->method(signal), this,
                                 metaObject()->method(metaObject()->indexOfMethod("refresh()")));
        }
    }
    Q_EMIT controllerChanged();
    // Reads the new controller's rows at once. With a null controller, readRows returns nothing
    // and the list is reset to empty.
    refresh();
}

std::vector<RecordingListModel::Row> RecordingListModel::readRows() const {
    std::vector<Row> rows;
    if (!controller_) return rows;
    // The real controller is read directly: no list of maps is built for thousands of rows.
    if (const auto *c = qobject_cast<const RecorderController *>(controller_.data())) {
        // The active recording is left out of the list; activeId is null when there is none.
        const std::string *activeId = c->activeRecording() ? &c->activeRecording()->id : nullptr;
        rows.reserve(c->recentRecordings().size());
        for (const RecordingManifest &m : c->recentRecordings()) {
            if (activeId && m.id == *activeId) continue;
            Row row;
            row.id = QString::fromStdString(m.id);
            row.status = m.status;
            row.hasStartedAt = m.startedAt.has_value();
            if (m.startedAt) row.startedAtMs = toEpochMilliseconds(*m.startedAt);
            row.createdAtMs = toEpochMilliseconds(m.createdAt);
            if (m.chapterId) row.chapterId = QString::fromStdString(*m.chapterId);
            // The assembled file's size when one exists, else totalBytes. For example, no
            // assembledByteLength and totalBytes 5000 gives 5000.
            row.uploadSize = m.assembledByteLength.value_or(m.totalBytes);
            if (const std::string *name = campaignNameIn(*c, m.campaignId))
                row.campaignName = QString::fromStdString(*name);
            row.durationMs = m.totalDurationMs;
            rows.push_back(std::move(row));
        }
        sortByTake(rows);
        return rows;
    }
    // The property path for objects other than RecorderController. A missing activeRecording reads
    // as an empty id, which excludes no row.
    const QString activeId = plain(controller_->property("activeRecording"))
                                 .toMap()
                                 .value(QStringLiteral("id"))
                                 .toString();
    const QVariantList list = plain(controller_->property("recentRecordings")).toList();
    // Campaign names are gathered once into a hash keyed by id, so each row finds its name without
    // scanning the list.
    QHash<QString, QString> campaignNames;
    for (const QVariant &campaign : plain(controller_->property("campaigns")).toList()) {
        const QVariantMap map = plain(campaign).toMap();
        campaignNames.insert(map.value(QStringLiteral("id")).toString(), map.value(QStringLiteral("name")).toString());
    }
    rows.reserve(list.size());
    for (const QVariant &item : list) {
        const QVariantMap m = plain(item).toMap();
        Row row;
        row.id = m.value(QStringLiteral("id")).toString();
        if (!activeId.isEmpty() && row.id == activeId) continue;
        row.status =
            recordingStatusFromDatabase(m.value(QStringLiteral("status")).toString().toStdString());
        const QString created = m.value(QStringLiteral("createdAt")).toString();
        if (!created.isEmpty()) {
            // A creation time that does not parse leaves createdAtMs at 0, which puts the row last
            // among rows with positive times.
            try {
                row.createdAtMs = toEpochMilliseconds(parseIso8601(created.toStdString()));
            } catch (const std::exception &) {
                row.createdAtMs = 0;
            }
        }
        const QString started = m.value(QStringLiteral("startedAt")).toString();
        if (!started.isEmpty()) {
            // hasStartedAt is set only after a successful parse. A bad start time therefore falls
            // back to the creation time when sorting, and to the id in the headline.
            try {
                row.startedAtMs = toEpochMilliseconds(parseIso8601(started.toStdString()));
                row.hasStartedAt = true;
            } catch (const std::exception &) {
                row.hasStartedAt = false;
            }
        }
        row.chapterId = m.value(QStringLiteral("chapterId")).toString();
        const QVariant assembled = m.value(QStringLiteral("assembledByteLength"));
        // A missing or null assembledByteLength falls back to totalBytes, as on the
        // RecorderController path.
        row.uploadSize = assembled.isNull() || !assembled.isValid()
                             ? m.value(QStringLiteral("totalBytes")).toLongLong()
                             : assembled.toLongLong();
        row.campaignName = campaignNames.value(m.value(QStringLiteral("campaignId")).toString());
        row.durationMs = m.value(QStringLiteral("totalDurationMs")).toLongLong();
        rows.push_back(std::move(row));
    }
    sortByTake(rows);
    return rows;
}

void RecordingListModel::sortByTake(std::vector<Row> &rows) {
    // Stable: rows that tell nothing apart keep the controller's order.
    std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        // For example, a row started at 5000 ms and created at 1000 ms sorts before a
        // never-started row created at 3000 ms, since 5000 > 3000.
        const qint64 ta = a.hasStartedAt ? a.startedAtMs : a.createdAtMs;
        const qint64 tb = b.hasStartedAt ? b.startedAtMs : b.createdAtMs;
        return ta > tb;
    });
}

bool RecordingListModel::matches(const RecorderController &c) const {
    // Checks the same fields, derived the same way, as readRows. A field added to Row but not
    // compared here would leave its changes unshown.
    const std::string *activeId = c.activeRecording() ? &c.activeRecording()->id : nullptr;
    const auto latin1 = [](const std::string &text) {
        return QLatin1String(text.data(), qsizetype(text.size()));
    };
    std::size_t seen = 0;
    for (const RecordingManifest &m : c.recentRecordings()) {
        if (activeId && m.id == *activeId) continue;
        const auto found = rowOf_.find(m.id);
        if (found == rowOf_.end()) return false;
        const Row &r = rows_[found->second];
        ++seen;
        // Text other than Latin-1 never compares equal here: such a row is simply read again.
        if (r.status != m.status || r.hasStartedAt != m.startedAt.has_value() ||
            (m.startedAt && r.startedAtMs != toEpochMilliseconds(*m.startedAt)) ||
            r.createdAtMs != toEpochMilliseconds(m.createdAt) ||
            r.uploadSize != m.assembledByteLength.value_or(m.totalBytes) ||
            r.chapterId != (m.chapterId ? latin1(*m.chapterId) : QLatin1String()) ||
            r.durationMs != m.totalDurationMs)
            return false;
        // Compared in place: this runs on every notification, for every row.
        const std::string *name = campaignNameIn(c, m.campaignId);
        if (!QAnyStringView::equal(r.campaignName, name ? QUtf8StringView(*name) : QUtf8StringView()))
            return false;
    }
    // Ids are unique: as many rows seen as there are means the same set of rows.
    return seen == rows_.size();
}

void RecordingListModel::refresh() {
    // Most notifications (level, timer) leave the list as it was: one pass, nothing allocated.
    if (const auto *c = qobject_cast<const RecorderController *>(controller_.data());
        c && matches(*c))
        return;
    std::vector<Row> next = readRows();
    // The same rows, possibly followed by more (the rest of the history after start-up), keep
    // the rows on screen where they are. A list that was empty is filled by a reset: the tray's
    // height follows the list's content height, which a reset settles at once.
    const bool keepsRows = next.size() >= rows_.size() && (!rows_.empty() || next.empty()) &&
                           std::equal(rows_.begin(), rows_.end(), next.begin(),
                                      [](const Row &a, const Row &b) { return a.id == b.id; });
    // For example, rows A,B on screen followed by A,B,C read gives an insert of C at row 2, while
    // B,A or A alone gives a reset. Empty staying empty keeps the rows and emits nothing.
    if (!keepsRows) {
        const bool countChanges = next.size() != rows_.size();
        beginResetModel();
        rows_ = std::move(next);
        // rowOf_ is rebuilt inside the reset, so lookups by id match rows_ once endResetModel lets
        // views read again.
        indexRows();
        endResetModel();
        if (countChanges) Q_EMIT countChanged();
        return;
    }
    int first = -1;
    int last = -1;
    // Only the old positions are compared; appended rows are announced by the insert below. One
    // span from the first to the last differing row is reported, so changes at rows 2 and 7 report
    // rows 2 to 7.
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (next[i] == rows_[i]) continue;
        if (first < 0) first = static_cast<int>(i);
        last = static_cast<int>(i);
    }
    // Taken before the move, because count() reads rows_.
    const int oldCount = count();
    const bool grows = next.size() > rows_.size();
    if (grows) {
        // Appended rows take positions oldCount to next.size() - 1. For example, 3 rows growing to
        // 5 inserts rows 3 and 4.
        beginInsertRows({}, oldCount, static_cast<int>(next.size()) - 1);
        rows_ = std::move(next);
        indexRows();
        endInsertRows();
        Q_EMIT countChanged();
    } else {
        // Same count and same ids at the same positions: contents are swapped without structural
        // signals, and rowOf_ stays valid.
        rows_ = std::move(next);
    }
    // Emitted after rows_ holds the new contents, so views reading the span see them.
    if (first >= 0) Q_EMIT dataChanged(index(first), index(last));
}

void RecordingListModel::indexRows() {
    rowOf_.clear();
    rowOf_.reserve(rows_.size());
    for (std::size_t i = 0; i < rows_.size(); ++i)
        rowOf_.emplace(rows_[i].id.toStdString(), i);
}

int RecordingListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant RecordingListModel::data(const QModelIndex &index, int role) const {
    // Out-of-range rows and unknown roles give an invalid QVariant.
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const Row &row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case RecordingIdRole:
        return row.id;
    case StatusRole:
        return QString::fromUtf8(recordingStatusToDatabase(row.status));
    case StatusLabelRole:
        return view::statusLabel(row.status);
    case ToneRole:
        // Passed as the Tone's integer value, 0 to 4.
        return static_cast<int>(view::statusTone(row.status));
    case HeadlineRole: {
        std::optional<QDateTime> started;
        // The start time is rebuilt in UTC from milliseconds; formatDateTime converts it to local
        // time.
        if (row.hasStartedAt) started = QDateTime::fromMSecsSinceEpoch(row.startedAtMs, Qt::UTC);
        return view::headlineFor(started, row.id);
    }
    case ChapterIdRole:
        return row.chapterId;
    case OffersRetryRole:
        return view::offersRetry(row.status);
    case UploadSizeRole:
        return row.uploadSize;
    case DetailRole: {
        const QString length = view::formatDuration(row.durationMs);
        // For example, campaign "Keep" with 3723000 ms gives "Keep · 01:02:03"; without a name,
        // just "01:02:03".
        return row.campaignName.isEmpty() ? length : row.campaignName + QStringLiteral(" · ") + length;
    }
    default:
        return {};
    }
}

QHash<int, QByteArray> RecordingListModel::roleNames() const {
    // The names QML delegates use to read each role.
    return {{RecordingIdRole, "recordingId"}, {StatusRole, "status"},
            {StatusLabelRole, "statusLabel"}, {ToneRole, "tone"},
            {HeadlineRole, "headline"},       {ChapterIdRole, "chapterId"},
            {OffersRetryRole, "offersRetry"}, {UploadSizeRole, "uploadSize"},
            {DetailRole, "detail"}};
}

} // namespace quillmark
