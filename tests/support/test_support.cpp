/*
 * Helpers shared by the tests: a scoped override of the application-support folder variable,
 * whole-file read and write that throw on any failure, and audio fixtures made and measured by the
 * ffmpeg and ffprobe command-line tools through one runner that throws on an abnormal or non-zero
 * exit. It also finds fragment boxes in such files and mounts a size-limited tmpfs for a test's
 * lifetime.
 */
#include "support/test_support.h"

#include <QFile>
#include <QProcess>
#include <QStringList>

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace quillmark::test {

// Both the old value and whether it was set are kept, so that an unset variable is unset again
// afterwards rather than left set to an empty value.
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
    // A short write counts as a failure, as does failing to open.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
}

namespace {
QByteArray runTool(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.start(program, arguments);
    // Waits up to 60 s; a timeout, a crash or a non-zero exit throws with the tool's standard
    // error.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        throw std::runtime_error(program.toStdString() + " failed: " + process.readAllStandardError().toStdString());
    return process.readAllStandardOutput();
}
} // namespace

void writeAacFile(const QString &path, double seconds, int channels, bool fragmented) {
    QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"),
                          QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                          QStringLiteral("sine=frequency=440:duration=%1").arg(seconds),
                          QStringLiteral("-ac"), QString::number(channels), QStringLiteral("-ar"),
                          QStringLiteral("48000"), QStringLiteral("-c:a"), QStringLiteral("aac"),
                          QStringLiteral("-f"), QStringLiteral("ipod")};
    if (fragmented) {
        // -frag_duration is in microseconds, so each fragment holds one second.
        arguments << QStringLiteral("-movflags") << QStringLiteral("empty_moov+default_base_moof")
                  << QStringLiteral("-frag_duration") << QStringLiteral("1000000") << QStringLiteral("-flush_packets")
                  << QStringLiteral("1");
    }
    // The output path goes last, after every option it applies to.
    runTool(QStringLiteral("ffmpeg"), arguments << path);
}

double probedDurationSeconds(const QString &path) {
    const QByteArray text =
        runTool(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-show_entries"),
                                            QStringLiteral("format=duration"), QStringLiteral("-of"),
                                            QStringLiteral("csv=p=0"), path});
    bool ok = false;
    // csv=p=0 prints the bare number, so anything else fails the conversion and throws.
    const double value = text.trimmed().toDouble(&ok);
    if (!ok) throw std::runtime_error("ffprobe gave no duration for " + path.toStdString());
    return value;
}

qsizetype fragmentStart(const QByteArray &file, int n) {
    qsizetype at = -1;
    // Runs n + 1 searches, each starting just past the last hit; a miss gives -1, which at < 4
    // rejects along with hits too early to have a size field before them. For example, if the
    // first "moof" type is at byte 1000, fragmentStart(file, 0) returns 996, where the box's
    // 4-byte size begins.
    for (int i = 0; i <= n; ++i) {
        at = file.indexOf("moof", at + 1);
        if (at < 4) throw std::runtime_error("fewer fragments than expected");
    }
    return at - 4;
}

SmallFileSystem::SmallFileSystem(const char *size) {
    const QByteArray point = dir_.path().toUtf8();
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", point.constData(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) error_ = std::strerror(errno);
}

SmallFileSystem::~SmallFileSystem() {
    // Unmounts in the destructor body, before the member QTemporaryDir is destroyed and removes
    // the folder.
    if (mounted_) ::umount(dir_.path().toUtf8().constData());
}

} // namespace quillmark::test
