#include "support/test_support.h"

#include <QFile>

#include <stdexcept>

namespace quillmark::test {

ScratchAppSupport::ScratchAppSupport()
    : previous_(qgetenv("QUILLMARK_APP_SUPPORT_DIR")), hadPrevious_(qEnvironmentVariableIsSet("QUILLMARK_APP_SUPPORT_DIR")) {
    if (!dir_.isValid()) throw std::runtime_error("cannot create a temporary folder");
    qputenv("QUILLMARK_APP_SUPPORT_DIR", dir_.path().toUtf8());
}

ScratchAppSupport::~ScratchAppSupport() {
    if (hadPrevious_) {
        qputenv("QUILLMARK_APP_SUPPORT_DIR", previous_);
    } else {
        qunsetenv("QUILLMARK_APP_SUPPORT_DIR");
    }
}

QByteArray readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path.toStdString());
    return file.readAll();
}

void writeFile(const QString &path, const QByteArray &content) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

} // namespace quillmark::test
