#include "host/linux/file_mask.h"

#include <QByteArray>

#include <atomic>
#include <cstdlib>

#include <sys/stat.h>

namespace quillmark::host {

namespace {

constexpr const char *kUserMaskVariable = "QUILLMARK_USER_UMASK";

std::atomic<int> savedMask{-1};

} // namespace

void makeNewFilesPrivate() {
    mode_t user = ::umask(077);
    bool ok = false;
    const uint passed = qEnvironmentVariable(kUserMaskVariable).toUInt(&ok, 8);
    if (ok && passed <= 0777) user = mode_t(passed);
    // Not handed on to the programs we start: they get the mask itself.
    qunsetenv(kUserMaskVariable);
    // A second call would take our own 077 for the user's.
    int unset = -1;
    savedMask.compare_exchange_strong(unset, int(user));
}

mode_t userFileMask() {
    const int saved = savedMask.load();
    if (saved >= 0) return mode_t(saved);
    // Reading the umask means setting it; it is put straight back.
    const mode_t current = ::umask(077);
    ::umask(current);
    return current;
}

QProcessEnvironment environmentForNewInstance() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kUserMaskVariable), QString::number(userFileMask(), 8));
    return environment;
}

} // namespace quillmark::host
