/*
 * Unit tests for the core helpers. They cover ISO 8601 formatting and parsing of Timestamp values,
 * SerialChain running coroutine steps one at a time, and startDetached sending a failure either to
 * a handler or to the Qt log. They also check the prefixed texts of the error types, reading an
 * audio duration and complete-byte extent from MP4 boxes (including truncated files), and the
 * permissions set on the application-support folder. Coroutine tests drive tasks to the end
 * through test::run, test::failureOf or QCoro::waitFor, and file tests work inside a
 * test::ScratchAppSupport folder.
 */
#include <QCoro/QCoroTimer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>

#include "core/app_paths.h"
#include "core/detached.h"
#include "core/mp4_duration.h"
#include "core/serial_chain.h"
#include "core/timestamp.h"
#include "engine/errors.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace std::chrono;

namespace {

// Builds a UTC Timestamp by adding the time-of-day durations to sys_days of the calendar date. For
// example utc(2026, 1, 5, 9, 30, 0, 250000) is 09:30:00.25 on 5 January. micros defaults to zero,
// so whole-second times carry no fraction.
Timestamp utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long micros = 0) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + microseconds{micros};
}

// Each case is checked both ways: formatting must give exactly the text, and parsing that text
// must give back the same Timestamp. The cases set the rules. Three fraction digits are written
// when the microseconds are a whole number of milliseconds, zero included, and six otherwise. A
// time one microsecond after 23:59:59 in 1969 keeps its fraction. A five-digit year is written
// with a sign and six digits.
TEST(Iso8601, FormatsMillisecondsAndMicrosecondsOnlyWhenNeeded) {
    const struct {
        Timestamp t;
        const char *text;
    } cases[] = {
        {utc(2026, 1, 5, 9, 30, 0, 250000), "2026-01-05T09:30:00.250Z"},
        {utc(2026, 1, 5, 9, 30, 0, 250117), "2026-01-05T09:30:00.250117Z"},
        {utc(2026, 12, 31, 23, 59, 59, 999999), "2026-12-31T23:59:59.999999Z"},
        {utc(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00.000Z"},
        {utc(1969, 12, 31, 23, 59, 59, 1), "1969-12-31T23:59:59.000001Z"},
        {utc(12345, 1, 1, 0, 0, 0), "+012345-01-01T00:00:00.000Z"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(formatIso8601(c.t), c.text);
        EXPECT_EQ(parseIso8601(c.text), c.t) << c.text;
    }
}

// Parsing accepts T or a space as the separator, a lower-case z, and a dot or comma before one to
// six fraction digits. Offsets may be ±hh:mm, ±hhmm or ±hh, and each is taken off to get UTC. For
// example 22:35:00+0130 minus 1 h 30 min is the base 21:05:00, and 02:35 on the 8th at +05:30
// steps back over midnight to 21:05 on the 7th.
TEST(Iso8601, ParsesZonesAndFractions) {
    const Timestamp base = utc(2026, 3, 7, 21, 5, 0);
    const struct {
        const char *text;
        Timestamp expected;
    } cases[] = {
        {"2026-03-07T21:05:00Z", base},
        {"2026-03-07 21:05:00z", base},
        {"2026-03-07T21:05:00.5Z", base + milliseconds{500}},
        {"2026-03-07T21:05:00,123456Z", base + microseconds{123456}},
        {"2026-03-07T22:05:00+01:00", base},
        {"2026-03-07T22:35:00+0130", base},
        {"2026-03-07T19:05:00-02", base},
        {"2026-03-08T02:35:00.000+05:30", base},
    };
    for (const auto &c : cases) EXPECT_EQ(parseIso8601(c.text), c.expected) << c.text;
}

TEST(Iso8601, TextWithoutZoneIsLocalTime) {
    // Text without a zone is read in the machine's local zone, so the expected value is built
    // through QDateTime with Qt::LocalTime rather than fixed. The 42 microseconds are added
    // separately because the epoch value taken from QDateTime is in whole milliseconds.
    const QDateTime local(QDate(2026, 7, 1), QTime(12, 0, 0), Qt::LocalTime);
    const Timestamp expected = fromEpochMilliseconds(local.toMSecsSinceEpoch()) + microseconds{42};
    EXPECT_EQ(parseIso8601("2026-07-01T12:00:00.000042"), expected);
}

// Every text here must throw FormatError. The texts cover a missing time or missing seconds, a
// one-digit month, an impossible date such as 30 February, hour 24, minute or second 60, and an
// empty or seven-digit fraction. They also cover trailing text or a trailing space, a one-digit or
// unfinished offset, an offset of 24 hours, and a wrong separator.
TEST(Iso8601, RejectsEverythingElse) {
    for (const char *text : {"", "2026", "2026-03-07", "2026-3-07T21:05:00Z", "2026-02-30T00:00:00Z",
                             "2026-03-07T24:00:00Z", "2026-03-07T21:60:00Z", "2026-03-07T21:05:60Z",
                             "2026-03-07T21:05Z", "2026-03-07T21:05:00.Z", "2026-03-07T21:05:00.1234567Z",
                             "2026-03-07T21:05:00Zjunk", "2026-03-07T21:05:00+1", "2026-03-07T21:05:00+01:",
                             "2026-03-07T21:05:00+24:00", "2026-03-07X21:05:00Z", "not a time",
                             "2026-03-07T21:05:00 "}) {
        EXPECT_THROW(parseIso8601(text), FormatError) << text;
    }
}

// Logs id*10 on entry and id*10+1 after the sleep, so steps that overlapped would show their
// entries and exits apart in the log. A failing step logs both entries before it throws.
QCoro::Task<int> step(std::vector<int> &log, int id, int delayMs, bool fail) {
    log.push_back(id * 10);
    co_await QCoro::sleepFor(milliseconds{delayMs});
    log.push_back(id * 10 + 1);
    if (fail) throw StateError("step " + std::to_string(id) + " failed");
    co_return id;
}

// chain.run is given a factory rather than a started task, so each step can only begin once the
// one before it has finished. The expected log 10,11,20,21,30,31 shows no overlap. The second
// step's StateError reaches only its own awaiter, and the third step still runs and returns 3.
TEST(SerialChain, RunsStepsOneAtATimeInCallOrderAndAFailureStaysWithItsCaller) {
    SerialChain chain;
    std::vector<int> log;
    // The first step is slowest: without the chain the later ones would finish first.
    auto first = chain.run([&] { return step(log, 1, 30, false); });
    auto second = chain.run([&] { return step(log, 2, 10, true); });
    auto third = chain.run([&] { return step(log, 3, 0, false); });

    EXPECT_EQ(test::run(std::move(first)), 1);
    EXPECT_EQ(test::failureOf(std::move(second)), "Bad state: step 2 failed");
    EXPECT_EQ(test::run(std::move(third)), 3);
    // Awaiting drained() makes sure the chain has no work left before the log is compared.
    test::run(chain.drained());
    EXPECT_EQ(log, (std::vector<int>{10, 11, 20, 21, 30, 31}));
}

QCoro::Task<> failLater() {
    co_await QCoro::sleepFor(milliseconds{1});
    throw ArgumentError("boom");
}

TEST(StartDetached, RoutesAFailureToItsHandler) {
    std::string seen;
    bool done = false;
    // The handler gets the task's exception_ptr. It sets done so that the polling loop below,
    // which sleeps one millisecond at a time, stops once the handler has run.
    startDetached(failLater(), "test task", [&](std::exception_ptr e) {
        seen = describeException(e);
        done = true;
    });
    QCoro::waitFor([&]() -> QCoro::Task<> {
        while (!done) co_await QCoro::sleepFor(milliseconds{1});
    }());
    EXPECT_EQ(seen, "Invalid argument(s): boom");
}

TEST(StartDetached, WithoutAHandlerTheFailureIsLogged) {
    // The message handler must convert to a plain function pointer, so the lambda captures nothing
    // and writes to a static list. The list is cleared first so that a repeated run starts empty.
    static QStringList messages;
    messages.clear();
    const auto previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
        messages << text;
    });
    startDetached(failLater(), "background thing");
    QCoro::waitFor([&]() -> QCoro::Task<> {
        while (messages.isEmpty()) co_await QCoro::sleepFor(milliseconds{1});
    }());
    // The previous handler is restored before any assertion, so a failing ASSERT_EQ cannot leave
    // Qt logging captured for the tests after it.
    qInstallMessageHandler(previous);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.front().contains(QStringLiteral("background thing failed: Invalid argument(s): boom")))
        << messages.front().toStdString();
}

TEST(ErrorTexts, CarryTheirPrefixes) {
    EXPECT_STREQ(StateError("x").what(), "Bad state: x");
    EXPECT_STREQ(UnsupportedError("x").what(), "Unsupported operation: x");
    EXPECT_STREQ(ArgumentError("x").what(), "Invalid argument(s): x");
    EXPECT_STREQ(HttpException("x").what(), "HttpException: x");
    EXPECT_STREQ(SocketException("x").what(), "SocketException: x");
    // FileSystemError adds the path, the system's text for the given errno and the errno number
    // itself after its own message.
    EXPECT_STREQ(FileSystemError("Creation failed", "/p", 13).what(),
                 "FileSystemException: Creation failed, path = '/p' (OS Error: Permission denied, errno = 13)");
}

// ---- the length of a capture file, read from its boxes ----

using test::fragmentStart;

// Every fragment the writer closes holds 47 AAC frames of 1024 samples at 48 kHz.
std::int64_t fragmentsMs(int count) {
    // Integer milliseconds for count fragments, truncated. One fragment is 47*1024 = 48128
    // samples, and 48128*1000/48000 gives 1002 ms. The whole product is divided once, so two
    // fragments give 2005 ms rather than 2*1002 = 2004. The int64 cast keeps the product from
    // overflowing int.
    return std::int64_t(count) * 47 * 1024 * 1000 / 48000;
}

TEST(Mp4Duration, CountsCompleteFragmentsOnlyAndReadsPlainFiles) {
    test::ScratchAppSupport scratch;
    const QString fragmentedPath = scratch.file(QStringLiteral("fragmented.m4a"));
    const QString plainPath = scratch.file(QStringLiteral("plain.m4a"));
    test::writeAacFile(fragmentedPath, 3.5, 1, true);
    test::writeAacFile(plainPath, 2.25, 2, false);
    const QByteArray fragmented = test::readFile(fragmentedPath);

    // Whole files agree with ffprobe (the fragmented one counts the encoder's priming samples,
    // as ffprobe does for a file without an edit list).
    for (const QString &path : {fragmentedPath, plainPath}) {
        const auto ms = mp4AudioDurationMsOfFile(path);
        ASSERT_TRUE(ms) << path.toStdString();
        EXPECT_NEAR(double(*ms), test::probedDurationSeconds(path) * 1000, 1.0) << path.toStdString();
        // For an intact file, every byte is counted as complete.
        EXPECT_EQ(mp4AudioExtentOfFile(path)->completeBytes, std::uint64_t(QFileInfo(path).size()));
    }

    // A killed writer leaves the file cut anywhere.
    // What comes before the cut-off fragment is a whole file: as long for ffprobe as for us.
    struct Cut {
        const char *what;
        qsizetype length;
        std::optional<std::int64_t> ms;
        qsizetype complete = 0;
    };
    // Each cut lists the expected duration and the size of the complete prefix. fragmentStart
    // counts from zero, so a cut 100 bytes before fragment 2 falls inside fragment 1 and keeps
    // only fragment 0, ending at fragmentStart(1). A cut at or just after fragmentStart(2), even
    // inside its four-byte size, keeps two fragments. A cut before fragment 0 gives 0 ms, and a
    // cut before the moov ends gives no duration at all.
    const Cut cuts[] = {
        {"inside the second fragment's media", fragmentStart(fragmented, 2) - 100, fragmentsMs(1),
         fragmentStart(fragmented, 1)},
        {"at a fragment's end", fragmentStart(fragmented, 2), fragmentsMs(2),
         fragmentStart(fragmented, 2)},
        {"inside a fragment's header", fragmentStart(fragmented, 2) + 10, fragmentsMs(2),
         fragmentStart(fragmented, 2)},
        {"inside a box's size", fragmentStart(fragmented, 2) + 3, fragmentsMs(2),
         fragmentStart(fragmented, 2)},
        {"before the first fragment", fragmentStart(fragmented, 0), 0,
         fragmentStart(fragmented, 0)},
        {"inside the moov", fragmentStart(fragmented, 0) - 50, std::nullopt},
        {"after the file type", 28, std::nullopt},
        {"empty", 0, std::nullopt},
    };
    for (const Cut &cut : cuts) {
        SCOPED_TRACE(cut.what);
        const QByteArray bytes = fragmented.left(cut.length);
        const auto span = std::span(reinterpret_cast<const std::uint8_t *>(bytes.constData()),
                                    std::size_t(bytes.size()));
        EXPECT_EQ(mp4AudioDurationMs(span), cut.ms);
        if (!cut.ms) continue;
        // A reader over the in-memory bytes that refuses any range running past the end. The test
        // is written as into.size() > size - offset, after checking offset, so it cannot overflow
        // the way offset + into.size() could.
        const auto read = [span](std::uint64_t offset, std::span<std::uint8_t> into) {
            if (offset > span.size() || into.size() > span.size() - offset) return false;
            std::copy_n(span.begin() + std::ptrdiff_t(offset), into.size(), into.begin());
            return true;
        };
        const auto extent = mp4AudioExtent(span.size(), read);
        ASSERT_TRUE(extent);
        EXPECT_EQ(extent->completeBytes, std::uint64_t(cut.complete));
        // Only cuts that keep at least one fragment write their complete prefix out and compare
        // its probed length with the computed one.
        if (*cut.ms == 0) continue;
        const QString kept = scratch.file(QStringLiteral("kept.m4a"));
        test::writeFile(kept, bytes.left(cut.complete));
        EXPECT_NEAR(test::probedDurationSeconds(kept) * 1000, double(*cut.ms), 1.0);
    }
    // A file that does not exist gives no duration rather than an exception.
    EXPECT_FALSE(mp4AudioDurationMsOfFile(scratch.file(QStringLiteral("missing.m4a"))));
}

TEST(Mp4Duration, RejectsWhatIsNotAnAacTrackOrDoesNotAddUp) {
    test::ScratchAppSupport scratch;
    const QString path = scratch.file(QStringLiteral("fragmented.m4a"));
    test::writeAacFile(path, 2.5, 2, true);
    const QByteArray file = test::readFile(path);
    // Returns a copy of the file with bytes overwritten, counting offsetAfterType from the end of
    // the first occurrence of the four-character type. An offset of -4 rewrites the type itself
    // and -8 the box size before it. It throws when the type is absent, so a case whose marker is
    // missing fails instead of testing the unpatched file.
    const auto patched = [&file](const char *type, qsizetype offsetAfterType, QByteArray bytes) {
        QByteArray copy = file;
        const qsizetype at = copy.indexOf(type);
        if (at < 0) throw std::runtime_error(std::string("no ") + type);
        copy.replace(at + 4 + offsetAfterType, bytes.size(), bytes);
        return copy;
    };
    struct Case {
        const char *what;
        QByteArray bytes;
    };
    // Every case must give nullopt. The trun case writes a large count four bytes after the type,
    // past the box's version-and-flags word. The 64-bit case sets the 32-bit size to 1, which in
    // MP4 means an eight-byte size follows the type, and makes that size the largest value. The
    // next case drops the first 28 bytes, the length the cut test treats as the file type.
    const Case cases[] = {
        {"a video track", patched("soun", -4, "vide")},
        {"another codec", patched("mp4a", -4, "Opus")},
        {"more samples than the run holds", patched("trun", 4, QByteArray::fromHex("7fffffff"))},
        {"a child box longer than its parent", patched("mdhd", -8, QByteArray::fromHex("00010000"))},
        {"a box shorter than its header", QByteArray::fromHex("00000004") + file.mid(4)},
        {"a huge 64-bit size", QByteArray::fromHex("00000001") + file.mid(4, 4) + QByteArray::fromHex("ffffffffffffffff") + file.mid(8)},
        {"no file type first", file.mid(28)},
        {"text", "not an mp4 file at all, only words"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(mp4AudioDurationMs(std::span(reinterpret_cast<const std::uint8_t *>(c.bytes.constData()),
                                               std::size_t(c.bytes.size()))),
                  std::nullopt);
    }
}

// ---- the private application-support folder ----

mode_t modeOf(const QString &path) {
    // Returns only the permission bits (mask 07777), without the file-type bits of st_mode. It
    // throws when stat fails, so a missing path fails the test instead of comparing an empty
    // status.
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) throw std::runtime_error("cannot stat");
    return status.st_mode & 07777;
}

TEST(AppSupportDirectory, IsCreatedAndKeptPrivateWithWhatWeKeepInIt) {
    test::ScratchAppSupport scratch;
    // With a umask of 022, new folders would normally get 0755, so any 0700 seen below comes from
    // the code under test. The old mask is put back at the end.
    const mode_t previousMask = ::umask(022);
    // A fresh folder, several levels deep, and a folder made inside it later.
    const QString fresh = scratch.file(QStringLiteral("home/.local/share/quillmark-recorder"));
    qputenv("QUILLMARK_APP_SUPPORT_DIR", QFile::encodeName(fresh));
    prepareAppSupportDirectory();
    ensureDirectory(fresh + QStringLiteral("/recordings/r-1"));
    // The intermediate home folder created on the way down must also be 0700, not only the target
    // and the folder made later.
    for (const QString &folder : {scratch.file(QStringLiteral("home")), fresh, fresh + QStringLiteral("/recordings/r-1")})
        EXPECT_EQ(modeOf(folder), 0700u) << folder.toStdString();

    // What an older version left readable by everyone.
    const QString old = scratch.file(QStringLiteral("old"));
    QDir().mkpath(old + QStringLiteral("/diagnostics"));
    ::chmod(QFile::encodeName(old).constData(), 0755);
    ::chmod(QFile::encodeName(old + QStringLiteral("/diagnostics")).constData(), 0755);
    // Every file is created world-readable. Only the database, its WAL file and the settings file
    // are expected to be narrowed to 0600.
    for (const char *name : {"quillmark_recorder.db", "quillmark_recorder.db-wal", "recorder_settings.json", "notes.txt"}) {
        test::writeFile(old + QLatin1Char('/') + QLatin1String(name), "x");
        ::chmod(QFile::encodeName(old + QLatin1Char('/') + QLatin1String(name)).constData(), 0644);
    }
    qputenv("QUILLMARK_APP_SUPPORT_DIR", QFile::encodeName(old));
    prepareAppSupportDirectory();
    EXPECT_EQ(modeOf(old), 0700u);
    EXPECT_EQ(modeOf(old + QStringLiteral("/diagnostics")), 0700u);
    for (const char *name : {"quillmark_recorder.db", "quillmark_recorder.db-wal", "recorder_settings.json"})
        EXPECT_EQ(modeOf(old + QLatin1Char('/') + QLatin1String(name)), 0600u) << name;
    // Not ours: left as it was.
    EXPECT_EQ(modeOf(old + QStringLiteral("/notes.txt")), 0644u);
    ::umask(previousMask);
}

} // namespace
