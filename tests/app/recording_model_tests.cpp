/*
 * Tests pin down the recording data model: the text each status and capture mode is stored as,
 * which statuses count as still capturing or upload-eligible, how RecordingManifest::copyWith
 * keeps, replaces or clears fields, and that RecorderSource equality and hashing use the id alone.
 * The status tests walk kAllRecordingStatuses, so a status added there without a matching text or
 * set entry fails here. The manifest tests start from fullManifest, where every optional field
 * holds a value. Each result is then compared with a copy edited by direct assignment, so a field
 * that copyWith drops, keeps or overwrites wrongly shows up as an inequality.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <unordered_set>

#include "models/capture_mode.h"
#include "models/recorder_runtime_event.h" // compiled here; it has no behaviour of its own
#include "models/recorder_source.h"
#include "models/recording_manifest.h"
#include "models/recording_status.h"

using namespace quillmark;
using namespace std::chrono;

namespace {

// Rows follow the order expected in kAllRecordingStatuses, and each row checks both directions, so
// a status's text must read back as that same status.
TEST(RecordingStatus, TextTableRoundTrips) {
    const struct {
        RecordingStatus status;
        const char *text;
    } table[] = {
        {RecordingStatus::ready, "READY"},
        {RecordingStatus::recording, "RECORDING"},
        {RecordingStatus::paused, "PAUSED"},
        {RecordingStatus::interrupted, "INTERRUPTED"},
        {RecordingStatus::stopped, "STOPPED"},
        {RecordingStatus::waitingForNetwork, "WAITING_FOR_NETWORK"},
        {RecordingStatus::preparingUpload, "PREPARING_UPLOAD"},
        {RecordingStatus::uploadQueued, "UPLOAD_QUEUED"},
        {RecordingStatus::uploading, "UPLOADING"},
        {RecordingStatus::processing, "PROCESSING"},
        {RecordingStatus::complete, "COMPLETE"},
        {RecordingStatus::failedRecoverable, "FAILED_RECOVERABLE"},
        {RecordingStatus::failedFatal, "FAILED_FATAL"},
    };
    // This is an ASSERT because the loop indexes the table and kAllRecordingStatuses with the same
    // i, and would read past the shorter one if the sizes differ.
    ASSERT_EQ(std::size(table), kAllRecordingStatuses.size());
    for (std::size_t i = 0; i < std::size(table); ++i) {
        // Checks position, not just membership, so a reordered kAllRecordingStatuses fails and
        // reports the index.
        EXPECT_EQ(kAllRecordingStatuses[i], table[i].status) << "declaration order at " << i;
        EXPECT_EQ(recordingStatusToDatabase(table[i].status), table[i].text);
        EXPECT_EQ(recordingStatusFromDatabase(table[i].text), table[i].status) << table[i].text;
    }
}

// Parsing is exact. Lower or mixed case, a leading or trailing space, a trailing newline, a
// partial value, a space for an underscore and the empty string all read as ready rather than
// failing.
TEST(RecordingStatus, AnyOtherTextReadsAsReady) {
    for (const char *text : {"", "recording", "Recording", "RECORDING ", " PAUSED", "FAILED",
                             "UPLOAD QUEUED", "COMPLETE\n"}) {
        EXPECT_EQ(recordingStatusFromDatabase(text), RecordingStatus::ready) << '"' << text << '"';
    }
}

// Both expected sets are written out by hand and every status is checked against each one. A
// status in neither set, such as complete or processing, must answer false to both predicates.
TEST(RecordingStatus, CaptureAndUploadSets) {
    const std::unordered_set<RecordingStatus> capturing{
        RecordingStatus::recording, RecordingStatus::paused, RecordingStatus::interrupted};
    const std::unordered_set<RecordingStatus> uploadable{
        RecordingStatus::waitingForNetwork, RecordingStatus::preparingUpload,
        RecordingStatus::uploadQueued, RecordingStatus::failedRecoverable};
    for (const RecordingStatus status : kAllRecordingStatuses) {
        const auto text = recordingStatusToDatabase(status);
        // The stored text is streamed on failure, so the message names the status that failed.
        EXPECT_EQ(isStillBeingCaptured(status), capturing.contains(status)) << text;
        EXPECT_EQ(isUploadEligible(status), uploadable.contains(status)) << text;
    }
}

// micOnly is the result for any text other than the exact uppercase MIC_PLUS_APP_AUDIO, so the
// MIC_ONLY row passes whether it is matched or defaulted. The lowercase and trailing-space rows
// show the match is exact.
TEST(CaptureMode, TextsAndFallback) {
    EXPECT_EQ(captureModeToDatabase(CaptureMode::micOnly), "MIC_ONLY");
    EXPECT_EQ(captureModeToDatabase(CaptureMode::micPlusAppAudio), "MIC_PLUS_APP_AUDIO");
    EXPECT_EQ(captureModeFromDatabase("MIC_PLUS_APP_AUDIO"), CaptureMode::micPlusAppAudio);
    for (const char *text : {"MIC_ONLY", "mic_plus_app_audio", "MIC_PLUS_APP_AUDIO ", "", "APP"}) {
        EXPECT_EQ(captureModeFromDatabase(text), CaptureMode::micOnly) << '"' << text << '"';
    }
}

// Timestamps are a fixed base instant plus a second offset and optional microseconds, so tests
// reason in offsets. For example, at(40, 250117) carries a sub-second part that must survive
// copying.
Timestamp at(int second, int micros = 0) {
    return sys_days{year{2026} / 1 / 5} + hours{9} + seconds{second} + microseconds{micros};
}

// Every optional field is set, and each value differs from those the tests pass in. A field that
// copyWith wrongly keeps, replaces or clears therefore changes equality.
RecordingManifest fullManifest() {
    RecordingManifest m;
    m.id = "0b6f3c1e-2a4d-4e5f-8a9b-0c1d2e3f4a5b";
    m.campaignId = "campaign-1";
    m.captureMode = CaptureMode::micPlusAppAudio;
    m.platform = "windows";
    m.appVersion = "1.2.3+4";
    m.status = RecordingStatus::uploading;
    m.createdAt = at(0);
    m.updatedAt = at(50);
    m.startedAt = at(1);
    m.stoppedAt = at(40);
    m.totalDurationMs = 39000;
    m.totalBytes = 624000;
    m.chapterId = "chapter-1";
    m.sourceDisplayName = "Zoom";
    m.lastSealedAt = at(40, 250117);
    m.assembledFilePath = "/tmp/assembled.m4a";
    m.assembledByteLength = 624100;
    m.assembledSha256 = std::string(64, 'c');
    m.failureMessage = "Network unavailable";
    return m;
}

// copyWith always takes the new updatedAt. With no change set or an empty one, the copy must equal
// the original in every other field.
TEST(RecordingManifestCopyWith, OnlyUpdatedAtChangesWhenNothingElseIsNamed) {
    const RecordingManifest original = fullManifest();
    RecordingManifest expected = original;
    expected.updatedAt = at(99);
    EXPECT_EQ(original.copyWith(at(99)), expected);
    EXPECT_EQ(original.copyWith(at(99), {}), expected);
}

// Every changeable field is named in one call. The unnamed fields (id, campaignId, captureMode,
// platform, appVersion, createdAt, startedAt, sourceDisplayName) must carry over unchanged.
TEST(RecordingManifestCopyWith, ReplacesEveryChangeableField) {
    const RecordingManifest original = fullManifest();
    const RecordingManifest copy =
        original.copyWith(at(60), {
                                      .status = RecordingStatus::complete,
                                      .totalDurationMs = 1,
                                      .totalBytes = 2,
                                      .stoppedAt = at(55),
                                      .chapterId = "chapter-2",
                                      .lastSealedAt = at(54),
                                      .assembledFilePath = "/x.m4a",
                                      .assembledByteLength = 3,
                                      .assembledSha256 = "ab",
                                      .failureMessage = "Oops",
                                  });
    // The expected value is built by assignment, without copyWith, so the comparison checks the
    // whole struct independently.
    RecordingManifest expected = original;
    expected.updatedAt = at(60);
    expected.status = RecordingStatus::complete;
    expected.totalDurationMs = 1;
    expected.totalBytes = 2;
    expected.stoppedAt = at(55);
    expected.chapterId = "chapter-2";
    expected.lastSealedAt = at(54);
    expected.assembledFilePath = "/x.m4a";
    expected.assembledByteLength = 3;
    expected.assembledSha256 = "ab";
    expected.failureMessage = "Oops";
    EXPECT_EQ(copy, expected);
}

// Three cases per optional field: omitting it keeps the old value, passing std::nullopt or
// Change::clear() empties it, and passing a value sets it.
TEST(RecordingManifestCopyWith, ClearingDiffersFromOmitting) {
    const RecordingManifest original = fullManifest();

    // What a successful upload does: clear the assembly, keep the rest.
    const RecordingManifest cleared =
        original.copyWith(at(70), {.status = RecordingStatus::processing,
                                   .assembledFilePath = std::nullopt,
                                   .assembledByteLength = std::nullopt,
                                   .assembledSha256 = Change<std::string>::clear(),
                                   .failureMessage = std::nullopt});
    EXPECT_EQ(cleared.assembledFilePath, std::nullopt);
    EXPECT_EQ(cleared.assembledByteLength, std::nullopt);
    EXPECT_EQ(cleared.assembledSha256, std::nullopt);
    EXPECT_EQ(cleared.failureMessage, std::nullopt);
    // Fields not named in the change set keep the original's values even while other optionals are
    // being cleared.
    EXPECT_EQ(cleared.stoppedAt, original.stoppedAt);
    EXPECT_EQ(cleared.chapterId, original.chapterId);
    EXPECT_EQ(cleared.lastSealedAt, original.lastSealedAt);

    // Omitting failureMessage keeps the original text, unlike the explicit std::nullopt above,
    // which cleared it.
    const RecordingManifest kept = original.copyWith(at(71), {.status = RecordingStatus::stopped});
    EXPECT_EQ(kept.failureMessage, "Network unavailable");

    // An optional passed through sets when it holds a value and clears when it does not.
    const std::optional<std::string> none;
    const std::optional<std::string> some = "chapter-9";
    // An optional variable is forwarded as is. When it is empty it clears the field rather than
    // counting as omitted.
    EXPECT_EQ(original.copyWith(at(72), {.chapterId = none}).chapterId, std::nullopt);
    EXPECT_EQ(original.copyWith(at(72), {.chapterId = some}).chapterId, "chapter-9");

    // Setting a field that was absent.
    const RecordingManifest bare = cleared.copyWith(at(73), {.assembledByteLength = 0});
    EXPECT_EQ(bare.assembledByteLength, 0);
}

// Only the id takes part: same id with a different display name and detail compares equal and
// hashes alike, while a different id with the same name does not.
TEST(RecorderSource, IdentityIsTheIdAlone) {
    const RecorderSource a{"pid:42", "Zoom", std::nullopt};
    const RecorderSource renamed{"pid:42", "Zoom Meeting", "2 streams"};
    const RecorderSource other{"pid:43", "Zoom", std::nullopt};
    EXPECT_EQ(a, renamed);
    EXPECT_EQ(std::hash<RecorderSource>{}(a), std::hash<RecorderSource>{}(renamed));
    EXPECT_NE(a, other);

    // Because lookup matches on id alone, finding the old entry returns the refreshed element
    // stored in the set, with its new display name.
    const std::unordered_set<RecorderSource> refreshed{renamed, other};
    EXPECT_TRUE(refreshed.contains(a));
    EXPECT_EQ(refreshed.find(a)->displayName, "Zoom Meeting");
}

} // namespace
