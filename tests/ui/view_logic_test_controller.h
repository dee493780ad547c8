#pragma once
// A stand-in for the controller's list properties, with its single change signal.

#include <QObject>
#include <QVariantList>
#include <QVariantMap>

namespace quillmark::test {

class FakeListController : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList recentRecordings READ recent NOTIFY changed)
    Q_PROPERTY(QVariantMap activeRecording READ active NOTIFY changed)
public:
    QVariantList recent() const { return recent_; }
    QVariantMap active() const { return active_; }
    void setRecent(QVariantList list) { recent_ = std::move(list); }
    void setActive(QVariantMap map) { active_ = std::move(map); }
Q_SIGNALS:
    void changed();

private:
    QVariantList recent_;
    QVariantMap active_;
};

} // namespace quillmark::test
