/*
 * Produces updated copies of a RecordingManifest. Every copy takes a new updatedAt, so a copy with
 * no other changes still refreshes the timestamp.
 */
#include "models/recording_manifest.h"

namespace quillmark {

RecordingManifest RecordingManifest::copyWith(Timestamp newUpdatedAt,
                                              const RecordingManifestChanges &changes) const {
    RecordingManifest next = *this;
    next.updatedAt = newUpdatedAt;
    // Plain optional members keep their value when unset. Change members can also clear a value,
    // e.g. failureMessage back to none. Members not named below come over from *this unchanged.
    next.status = changes.status.value_or(status);
    next.totalDurationMs = changes.totalDurationMs.value_or(totalDurationMs);
    next.totalBytes = changes.totalBytes.value_or(totalBytes);
    next.stoppedAt = changes.stoppedAt.applyTo(stoppedAt);
    next.chapterId = changes.chapterId.applyTo(chapterId);
    next.lastSealedAt = changes.lastSealedAt.applyTo(lastSealedAt);
    next.assembledFilePath = changes.assembledFilePath.applyTo(assembledFilePath);
    next.assembledByteLength = changes.assembledByteLength.applyTo(assembledByteLength);
    next.assembledSha256 = changes.assembledSha256.applyTo(assembledSha256);
    next.failureMessage = changes.failureMessage.applyTo(failureMessage);
    return next;
}

RecordingManifest RecordingManifest::copyWith(Timestamp newUpdatedAt) const {
    return copyWith(newUpdatedAt, RecordingManifestChanges{});
}

} // namespace quillmark
