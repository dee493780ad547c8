/*
 * Tests the JSON settings store through its read and write coroutines, each run to completion with
 * test::run, against a scratch support folder. Reads of a missing, malformed, mistyped or
 * oversized file must return the defaults given to the store's constructor and leave the file as
 * it was. A well-formed file maps a missing or unknown channel to stable instead. Writes are
 * compared byte for byte, including nulls and the creation of a missing folder named by
 * QUILLMARK_APP_SUPPORT_DIR, and overlapping or failing writes must not disturb each other.
 */
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include "engine/errors.h"
#include "services/recorder_settings_store.h"
#include "support/test_support.h"

using namespace quillmark;
using namespace std::chrono;

namespace {

// The store is expected to use this file name inside the support folder; the tests write it
// directly to stage inputs and read it back to inspect outputs.
const QString kFile = QStringLiteral("recorder_settings.json");

TEST(RecorderSettingsStore, UnusableFilesReadAsTheStoreDefaultsAndStayUntouched) {
    test::ScratchAppSupport dir;
    // The store's default channel is beta here, so a fallback to defaults can be told apart from
    // the stable channel that a parsed file yields.
    RecorderSettingsStore store(UpdateChannel::beta);
    EXPECT_EQ(test::run(store.read()), RecorderSettings::defaults(UpdateChannel::beta)) << "no file";

    // Empty, blank, non-object, truncated, bare-string and wrongly typed inputs. The second object
    // has a valid channel but an unparsable time, so one bad member must reject the whole file.
    for (const char *content : {"", "  \n\t ", "[]", "{\"updateChannel\":", "\"beta\"",
                                R"({"updateChannel":"stable","lastUpdateCheckAt":"yesterday","deferredUpdateVersion":"2.0.0"})",
                                R"({"lastUpdateCheckAt":12})", R"({"deferredUpdateVersion":2})", R"({"updateChannel":1})"}) {
        test::writeFile(dir.file(kFile), content);
        EXPECT_EQ(test::run(store.read()), RecorderSettings::defaults(UpdateChannel::beta)) << content;
        // Reading must leave a bad file's bytes as they were, neither rewritten nor removed.
        EXPECT_EQ(test::readFile(dir.file(kFile)), QByteArray(content));
    }
    // Valid, but padded far beyond any settings file: not read whole.
    const QByteArray padded = R"({"updateChannel":"stable")" + QByteArray(2 * 1024 * 1024, ' ') + "}";
    // The content parses as a stable-channel object, so getting the beta defaults back shows that
    // the read stops on size before parsing.
    test::writeFile(dir.file(kFile), padded);
    EXPECT_EQ(test::run(store.read()), RecorderSettings::defaults(UpdateChannel::beta)) << "2 MB";
}

TEST(RecorderSettingsStore, ReadsChannelsTimesAndVersions) {
    test::ScratchAppSupport dir;
    RecorderSettingsStore store(UpdateChannel::beta);
    // The 250117us fraction checks that microseconds survive parsing. The last case writes the
    // same instant at +02:00, where 23:05 local equals 21:05Z.
    const Timestamp check = sys_days{2026y / 3 / 7} + 21h + 5min + 250117us;
    const struct {
        const char *content;
        RecorderSettings expected;
    } cases[] = {
        {R"({"updateChannel":"BETA"})", {UpdateChannel::beta, {}, {}}},
        // A missing or unknown channel is stable, not the store's default.
        {R"({"updateChannel":"weekly"})", {UpdateChannel::stable, {}, {}}},
        {R"({"updateChannel":null,"deferredUpdateVersion":null})", {UpdateChannel::stable, {}, {}}},
        {R"({})", {UpdateChannel::stable, {}, {}}},
        {R"({"updateChannel":"beta","lastUpdateCheckAt":"2026-03-07T21:05:00.250117Z","deferredUpdateVersion":"1.5.0"})",
         {UpdateChannel::beta, check, std::string("1.5.0")}},
        {R"({"lastUpdateCheckAt":"2026-03-07T23:05:00.250117+02:00"})", {UpdateChannel::stable, check, {}}},
    };
    for (const auto &c : cases) {
        test::writeFile(dir.file(kFile), c.content);
        EXPECT_EQ(test::run(store.read()), c.expected) << c.content;
    }
}

TEST(RecorderSettingsStore, WritesTheWholeFileWithNullsAndCreatesTheFolder) {
    test::ScratchAppSupport scratch;
    // This path is three levels deep and does not exist yet, so the write must create every
    // missing folder.
    const QString nested = scratch.path() + QStringLiteral("/not/yet/there");
    // qputenv changes the variable process-wide, which moves the store's folder for every later
    // read and write.
    qputenv("QUILLMARK_APP_SUPPORT_DIR", nested.toUtf8());
    RecorderSettingsStore store(UpdateChannel::stable);

    test::run(store.write(RecorderSettings::defaults(UpdateChannel::stable)));
    // Exact bytes: two-space indentation, a fixed member order, null for absent values and no
    // trailing newline.
    EXPECT_EQ(test::readFile(nested + QStringLiteral("/") + kFile),
              QByteArray("{\n  \"updateChannel\": \"stable\",\n  \"lastUpdateCheckAt\": null,\n"
                         "  \"deferredUpdateVersion\": null\n}"));

    const Timestamp check = sys_days{2026y / 3 / 7} + 21h + 5min;
    const auto full = RecorderSettings::defaults(UpdateChannel::beta).copyWith({}, check, std::string("1.5.0"));
    test::run(store.write(full));
    // Whole seconds are still written with three fraction digits, as .000Z.
    EXPECT_EQ(test::readFile(nested + QStringLiteral("/") + kFile),
              QByteArray("{\n  \"updateChannel\": \"beta\",\n  \"lastUpdateCheckAt\": \"2026-03-07T21:05:00.000Z\",\n"
                         "  \"deferredUpdateVersion\": \"1.5.0\"\n}"));
    EXPECT_EQ(test::run(store.read()), full);
}

TEST(RecorderSettingsStore, BackToBackWritesLeaveTheLastAndAFailureStaysWithItsCaller) {
    test::ScratchAppSupport dir;
    RecorderSettingsStore store(UpdateChannel::stable);
    const auto first = RecorderSettings::defaults(UpdateChannel::stable).copyWith({}, {}, std::string("1.0.0"));
    const auto second = first.copyWith(UpdateChannel::beta, {}, std::nullopt);
    // Both writes start before either is awaited; awaiting them in call order must still leave the
    // second one's content on disk.
    auto a = store.write(first);
    auto b = store.write(second);
    test::run(std::move(a));
    EXPECT_EQ(test::run(std::move(b)), second);
    EXPECT_EQ(test::run(store.read()), second);

    // A folder that cannot be made fails that write only.
    const QString blocker = dir.file(QStringLiteral("blocker"));
    test::writeFile(blocker, "a file, not a folder");
    qputenv("QUILLMARK_APP_SUPPORT_DIR", (blocker + QStringLiteral("/inside")).toUtf8());
    // A path below a regular file cannot be created; only the start of the failure text is
    // checked.
    EXPECT_NE(test::failureOf(store.write(first)).find("FileSystemException: Creation failed"), std::string::npos);
    // Pointing back at a usable folder shows that the earlier failure did not leave the store
    // unusable.
    qputenv("QUILLMARK_APP_SUPPORT_DIR", dir.path().toUtf8());
    EXPECT_EQ(test::run(store.write(first)), first);
    EXPECT_EQ(test::run(store.read()), first);
}

TEST(RecorderSettings, CopyWithKeepsSetsAndClears) {
    const Timestamp check = sys_days{2026y / 1 / 1};
    const auto full = RecorderSettings{UpdateChannel::beta, check, std::string("2.0.0")};
    // With no arguments every member is kept; an empty brace argument keeps a member and
    // std::nullopt clears it.
    EXPECT_EQ(full.copyWith(), full);
    EXPECT_EQ(full.copyWith(UpdateChannel::stable).updateChannel, UpdateChannel::stable);
    EXPECT_EQ(full.copyWith({}, std::nullopt).lastUpdateCheckAt, std::nullopt);
    EXPECT_EQ(full.copyWith({}, {}, std::nullopt), (RecorderSettings{UpdateChannel::beta, check, {}}));
}

} // namespace
