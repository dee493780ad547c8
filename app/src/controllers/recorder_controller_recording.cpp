// Recording commands, the capture events they depend on, and the source list.

#include <QTimer>
#include <QUuid>

#include <algorithm>

#include "controllers/recorder_controller.h"
#include "controllers/recorder_controller_internal.h"
#include "core/detached.h"
#include "core/logging.h"
#include "core/timestamp.h"
#include "services/native_recorder_bridge.h"
#include "services/recording_database.h"
#include "services/telemetry_service.h"

namespace quillmark {

using namespace controller_detail;
using json = nlohmann::ordered_json;

QCoro::Task<> RecorderController::startRecording(CaptureMode mode) {
    if (!session_ || !selectedCampaign_) {
        errorMessage_ = controller_text::kNeedCampaign;
        notifyListeners();
        co_return;
    }
    if (mode == CaptureMode::micPlusAppAudio && !selectedAppAudioSource_) {
        errorMessage_ = controller_text::kNeedSource;
        notifyListeners();
        co_return;
    }
    if (activeRecording_) {
        errorMessage_ = controller_text::kFinishCurrent;
        notifyListeners();
        co_return;
    }
    statusMessage_.reset();
    auto run = whileBusy([this, mode] { return startRecordingSteps(mode); });
    const std::exception_ptr failure = (co_await std::move(run)).failure;
    // The backend's refusals carry their own user text, so the plain text form is shown.
    if (failure) errorMessage_ = describeException(failure);
    isBusy_ = false;
    notifyListeners();
}

QCoro::Task<> RecorderController::startRecordingSteps(CaptureMode mode) {
    // Taken now: a sign-out while the preflight runs must not leave the recording without them.
    const CampaignSummary campaign = *selectedCampaign_;
    const std::optional<RecorderSource> source = selectedAppAudioSource_;
    const std::optional<std::string> sourceId = source ? std::optional(source->id) : std::nullopt;

    auto preflight = recorderBridge_.runPreflight(mode, sourceId);
    const ValueMap result = co_await std::move(preflight);
    const Value &readyValue = result.get(Value("ready"));
    const bool ready = readyValue.isNull() ? false : readyValue.asBool();
    if (const auto free = optionalInt(result, "freeBytes")) freeBytes_ = free;
    storageWarning_ = optionalText(result, "warning");

    if (!ready) {
        const std::string reason = optionalText(result, "reason").value_or(controller_text::kPreflightFailed);
        errorMessage_ = reason;
        auto logged = track(TelemetryEvent::permissionDenied, json{{"reason", reason}});
        co_await std::move(logged);
        co_return;
    }

    const Timestamp now = clock_.now();
    const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    RecordingManifest manifest;
    manifest.id = id;
    manifest.campaignId = campaign.id;
    manifest.captureMode = mode;
    manifest.platform = platform_;
    manifest.appVersion = appVersion_;
    manifest.status = RecordingStatus::recording;
    manifest.createdAt = manifest.updatedAt = now;
    manifest.startedAt = now;
    if (mode == CaptureMode::micOnly) {
        manifest.sourceDisplayName = controller_text::kMicrophoneOnly;
    } else if (source) {
        manifest.sourceDisplayName = source->displayName;
    }

    // The backend counts the take from the moment it is asked to start (a slow start is silence
    // of the right length in the file, not missing time), and so does the timer.
    const Timestamp askedAt = clock_.now();
    auto start = recorderBridge_.startRecording(campaign.id, mode, id,
                                                source ? std::optional(source->displayName) : std::nullopt, sourceId);
    co_await std::move(start);
    // Only a started backend gets a row, so a refused start leaves nothing behind.
    auto write = database_.upsertRecording(manifest);
    co_await std::move(write);

    activeRecording_ = manifest;
    captureEnded_ = false;
    // The campaign of the last take counts as picked, preselected or not: offline at the next
    // start, it is the one offered.
    if (choices_.campaign != campaign) {
        choices_.campaign = campaign;
        rememberChoices();
    }
    inputLevel_ = 0;
    heldRecordedMs_ = 0;
    liveSegmentStartedAt_ = askedAt;
    startElapsedTimer();
    if (storageWarning_) statusMessage_ = storageWarning_;
    auto logged = track(TelemetryEvent::recordingStarted,
                        json{{"recordingId", id}, {"captureMode", std::string(captureModeToDatabase(mode))}});
    co_await std::move(logged);
    auto recent = reloadRecentRecordings();
    co_await std::move(recent);
}

QCoro::Task<> RecorderController::pauseRecording() {
    if (!activeRecording_) co_return;
    const RecordingManifest atStart = *activeRecording_;
    errorMessage_.reset();
    notifyListeners();
    auto steps = reportingFailure(pauseRecordingSteps(atStart));
    co_await std::move(steps);
}

QCoro::Task<> RecorderController::pauseRecordingSteps(RecordingManifest atStart) {
    // The backend stops counting when the pause reaches it, not when it answers.
    const Timestamp askedAt = clock_.now();
    auto pause = recorderBridge_.pauseRecording();
    co_await std::move(pause);
    holdLiveTime(askedAt);
    auto drained = runtimeEventQueue_.drained();
    co_await std::move(drained);
    const RecordingManifest next = activeRecording_.value_or(atStart).copyWith(
        clock_.now(), {.status = RecordingStatus::paused, .failureMessage = std::nullopt});
    activeRecording_ = next;
    stopElapsedTimer();
    auto write = database_.upsertRecording(next);
    co_await std::move(write);
    auto shown = reloadAndNotify();
    co_await std::move(shown);
}

QCoro::Task<> RecorderController::resumeRecording() {
    if (!activeRecording_) co_return;
    if (captureEnded_) {
        // Nothing records any more: resuming would show a running take that records nothing.
        errorMessage_ = controller_text::kCaptureEnded;
        notifyListeners();
        co_return;
    }
    const RecordingManifest atStart = *activeRecording_;
    errorMessage_.reset();
    notifyListeners();
    auto steps = reportingFailure(resumeRecordingSteps(atStart));
    co_await std::move(steps);
}

QCoro::Task<> RecorderController::resumeRecordingSteps(RecordingManifest atStart) {
    const Timestamp askedAt = clock_.now();
    auto resume = recorderBridge_.resumeRecording();
    co_await std::move(resume);
    const RecordingManifest next = atStart.copyWith(
        clock_.now(), {.status = RecordingStatus::recording, .failureMessage = std::nullopt});
    activeRecording_ = next;
    liveSegmentStartedAt_ = askedAt;
    startElapsedTimer();
    auto write = database_.upsertRecording(next);
    co_await std::move(write);
    auto shown = reloadAndNotify();
    co_await std::move(shown);
}

QCoro::Task<> RecorderController::stopRecording() {
    if (!activeRecording_) co_return;
    const RecordingManifest atStart = *activeRecording_;
    // The shown time stops where the backend stops counting, not when the file is sealed.
    holdLiveTime();
    auto run = whileBusy([this, atStart] { return stopRecordingSteps(atStart); });
    const std::exception_ptr failure = (co_await std::move(run)).failure;
    if (failure) errorMessage_ = describeError(failure);
    stopCompleter_.reset();
    isBusy_ = false;
    notifyListeners();
}

QCoro::Task<> RecorderController::stopForQuit() {
    while (isBusy_ && !disposed_) {
        // The end of a busy command notifies; the latch resumes us from the event loop.
        Latch notified;
        connect(this, &RecorderController::changed, this, [notified]() mutable { notified.open(); },
                Qt::SingleShotConnection);
        auto wait = notified.wait();
        co_await wait;
    }
    if (!activeRecording_ || !isStillBeingCaptured(activeRecording_->status)) co_return;
    auto stop = stopRecording();
    co_await std::move(stop);
    // Sealed on the way out, so nobody could choose: it goes to the upload queue, marked now
    // (a take left awaiting the choice after Done stays so at the next start).
    if (activeRecording_ && activeRecording_->status == RecordingStatus::stopped) {
        // Not storable (a full disk): the next start salvages the take from its file and queues it.
        auto behind = storeWhatIsBehind();
        co_await std::move(behind);
        const Timestamp now = clock_.now();
        const RecordingManifest queued = activeRecording_->copyWith(
            now, {.status = RecordingStatus::uploadQueued,
                  .failureMessage = "Recovered after the app closed before upload could start."});
        auto stored = database_.upsertRecording(queued);
        co_await std::move(stored);
        activeRecording_.reset();
    }
}

QCoro::Task<> RecorderController::stopRecordingSteps(RecordingManifest atStart) {
    Latch stopped;
    stopCompleter_ = stopped;
    auto stop = recorderBridge_.stopRecording();
    co_await std::move(stop);

    // A backend that never reports "stopped" must not hang the stop: the bound opens the same
    // signal, and the stop goes on with the totals applied so far.
    QTimer::singleShot(stopWaitBound_, this, [stopped]() mutable { stopped.open(); });
    auto waitStopped = stopped.wait();
    co_await waitStopped;
    auto drained = runtimeEventQueue_.drained();
    co_await std::move(drained);

    const Timestamp now = clock_.now();
    const RecordingManifest next = activeRecording_.value_or(atStart).copyWith(
        now, {.status = RecordingStatus::stopped, .stoppedAt = now, .failureMessage = std::nullopt});
    // The capture is over and its file finalised whether or not the row can be written (a full
    // disk): the take ends here and offers its choice; the row catches up on the upload tick or
    // when the choice is made, or the next start salvages the take from its file.
    activeRecording_ = next;
    takeRowBehind_ = true;
    std::exception_ptr writeFailure;
    try {
        auto stored = storeWhatIsBehind();
        co_await std::move(stored);
    } catch (...) {
        writeFailure = std::current_exception();
    }
    stopElapsedTimer();
    heldRecordedMs_ = 0;
    if (writeFailure) std::rethrow_exception(writeFailure);
    auto shown = reloadAndNotify();
    co_await std::move(shown);
}

QCoro::Task<> RecorderController::handleRuntimeEvent(RecorderRuntimeEvent event) {
    // The idle level check's levels arrive without a take.
    if (!activeRecording_ && event.type != RecorderRuntimeEventType::stopped &&
        event.type != RecorderRuntimeEventType::levelChanged) {
        co_return;
    }
    switch (event.type) {
    case RecorderRuntimeEventType::levelChanged:
        inputLevel_ = std::clamp(optionalNumber(event.payload, "level").value_or(0.0), 0.0, 1.0);
        notifyListeners();
        break;
    case RecorderRuntimeEventType::segmentSealed: {
        auto sealed = handleSegmentSealed(std::move(event));
        co_await std::move(sealed);
        break;
    }
    case RecorderRuntimeEventType::interrupted: {
        auto interrupted = handleInterrupted(std::move(event));
        co_await std::move(interrupted);
        break;
    }
    case RecorderRuntimeEventType::sourceLost: {
        statusMessage_ = controller_text::kSourceLost;
        auto logged = track(TelemetryEvent::sourceLost, json{{"recordingId", activeRecording_->id}});
        co_await std::move(logged);
        notifyListeners();
        break;
    }
    case RecorderRuntimeEventType::stopped:
        if (stopCompleter_) {
            stopCompleter_->open();
            stopCompleter_.reset();
        }
        break;
    case RecorderRuntimeEventType::error:
        errorMessage_ = optionalText(event.payload, "message").value_or(controller_text::kBridgeError);
        notifyListeners();
        break;
    }
}

QCoro::Task<> RecorderController::handleSegmentSealed(RecorderRuntimeEvent event) {
    const RecordingManifest atStart = *activeRecording_;
    const ValueMap &p = event.payload;
    RecordingSegment segment;
    segment.recordingId = atStart.id;
    segment.index = requiredInt(p, "index");
    segment.durationMs = requiredInt(p, "durationMs");
    segment.byteLength = requiredInt(p, "byteLength");
    segment.filePath = requiredText(p, "path");
    segment.sha256 = requiredText(p, "sha256");
    segment.codec = optionalText(p, "codec").value_or("aac");
    segment.sampleRate = optionalInt(p, "sampleRate").value_or(48000);
    segment.channelCount = optionalInt(p, "channelCount").value_or(1);
    segment.sealedAt = parseIso8601(requiredText(p, "sealedAt"));

    const RecordingManifest next = atStart.copyWith(clock_.now(), {.totalDurationMs = atStart.totalDurationMs + segment.durationMs,
                                                                   .totalBytes = atStart.totalBytes + segment.byteLength,
                                                                   .lastSealedAt = segment.sealedAt,
                                                                   .failureMessage = std::nullopt});
    activeRecording_ = next;
    // The segment carries the time recorded up to its seal.
    heldRecordedMs_ = 0;
    if (next.status == RecordingStatus::recording) liveSegmentStartedAt_ = segment.sealedAt;
    // Kept here until stored: a full disk must not lose the only record of a sealed file.
    unsavedSegments_.push_back(segment);
    takeRowBehind_ = true;
    auto stored = storeWhatIsBehind();
    co_await std::move(stored);
    auto logged = track(TelemetryEvent::segmentSealed,
                        json{{"recordingId", next.id}, {"index", segment.index}, {"byteLength", segment.byteLength}});
    co_await std::move(logged);
    auto shown = reloadAndNotify();
    co_await std::move(shown);
}

QCoro::Task<> RecorderController::handleInterrupted(RecorderRuntimeEvent event) {
    if (const auto ended = event.payload.find(Value("captureEnded"));
        ended && ended->isBool() && ended->asBool())
        captureEnded_ = true;
    const RecordingManifest next = activeRecording_->copyWith(
        clock_.now(), {.status = RecordingStatus::interrupted,
                       .failureMessage = Change<std::string>(optionalText(event.payload, "reason"))});
    activeRecording_ = next;
    stopElapsedTimer();
    auto write = database_.upsertRecording(next);
    co_await std::move(write);
    auto logged = track(TelemetryEvent::interruptionEntered,
                        json{{"recordingId", next.id}, {"reason", jsonOf(event.payload.find(Value("reason")))}});
    co_await std::move(logged);
    notifyListeners();
}

QCoro::Task<> RecorderController::storeWhatIsBehind() {
    while (!unsavedSegments_.empty()) {
        auto add = database_.addSegment(unsavedSegments_.front());
        co_await std::move(add);
        unsavedSegments_.erase(unsavedSegments_.begin());
    }
    if (!takeRowBehind_ || !activeRecording_) co_return;
    auto write = database_.upsertRecording(*activeRecording_);
    co_await std::move(write);
    takeRowBehind_ = false;
}

void RecorderController::startElapsedTimer() { elapsedTimer_.start(); }

void RecorderController::stopElapsedTimer() {
    elapsedTimer_.stop();
    holdLiveTime();
    inputLevel_ = 0;
}

std::int64_t RecorderController::liveMs() const {
    if (!liveSegmentStartedAt_) return 0;
    const auto live = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - *liveSegmentStartedAt_);
    return std::max<std::int64_t>(0, live.count());
}

void RecorderController::holdLiveTime(std::optional<Timestamp> until) {
    if (until && liveSegmentStartedAt_) {
        heldRecordedMs_ += std::max<std::int64_t>(
            0,
            std::chrono::duration_cast<std::chrono::milliseconds>(*until - *liveSegmentStartedAt_)
                .count());
    } else {
        heldRecordedMs_ += liveMs();
    }
    liveSegmentStartedAt_.reset();
}

std::int64_t RecorderController::durationMsForManifest(const RecordingManifest &manifest) const {
    // The recorded time of the take in progress: what its sealed segments hold, plus what was
    // recorded before the last pause, plus the running stretch. Paused, it stands still.
    if (activeRecording_ && activeRecording_->id == manifest.id && isStillBeingCaptured(activeRecording_->status)) {
        const bool running = activeRecording_->status == RecordingStatus::recording;
        return manifest.totalDurationMs + heldRecordedMs_ + (running ? liveMs() : 0);
    }
    return manifest.totalDurationMs;
}

void RecorderController::applySourceList(std::vector<RecorderSource> sources, bool keepOldValue) {
    appAudioSources_ = std::move(sources);
    if (selectedAppAudioSource_) {
        const auto found = std::find(appAudioSources_.begin(), appAudioSources_.end(), *selectedAppAudioSource_);
        if (found == appAudioSources_.end()) {
            selectedAppAudioSource_.reset();
        } else if (!keepOldValue) {
            selectedAppAudioSource_ = *found;
        }
    }
    if (!selectedAppAudioSource_ && choices_.appExecutable) {
        // The app chosen last time, found again by its executable (its process id is new).
        const auto same = std::find_if(appAudioSources_.begin(), appAudioSources_.end(), [this](const RecorderSource &s) {
            return s.subtitle == choices_.appExecutable;
        });
        if (same != appAudioSources_.end()) selectedAppAudioSource_ = *same;
    }
    if (!selectedAppAudioSource_ && !appAudioSources_.empty()) selectedAppAudioSource_ = appAudioSources_.front();
}

QCoro::Task<> RecorderController::refreshAppAudioSources() {
    bool failed = false;
    try {
        auto list = recorderBridge_.listAppAudioSources();
        applySourceList(co_await std::move(list), false);
    } catch (...) {
        failed = true;
    }
    if (failed) appAudioSources_.clear();
    notifyListeners();
}

QCoro::Task<> RecorderController::refreshRecorderSetup() {
    auto devices = refreshInputDevices();
    co_await std::move(devices);
    bool failed = false;
    try {
        auto list = recorderBridge_.listAppAudioSources();
        applySourceList(co_await std::move(list), true);
        auto storage = recorderBridge_.getStorageStatus();
        const ValueMap status = co_await std::move(storage);
        freeBytes_ = optionalInt(status, "freeBytes");
        storageWarning_ = optionalText(status, "warning");
    } catch (...) {
        failed = true;
    }
    if (failed) appAudioSources_.clear();
}

bool RecorderController::hasInputDevice(const std::string &id) const {
    return std::any_of(inputDevices_.begin(), inputDevices_.end(),
                       [&id](const InputDevice &device) { return device.id == id; });
}

QCoro::Task<> RecorderController::refreshInputDevices() {
    try {
        auto list = recorderBridge_.listInputDevices();
        inputDevices_ = co_await std::move(list);
    } catch (const std::exception &e) {
        qCWarning(lcCapture) << "The microphones could not be listed:" << e.what();
        inputDevices_.clear();
    }
    // The one chosen last time while it is there; the system's default otherwise (it stays
    // remembered, so a headset plugged in later is chosen again at the next start).
    std::optional<std::string> wanted = selectedMicrophone_ ? selectedMicrophone_ : choices_.microphone;
    if (wanted && !hasInputDevice(*wanted)) wanted.reset();
    recorderBridge_.setMicrophone(wanted);
    if (wanted != selectedMicrophone_) {
        selectedMicrophone_ = wanted;
        if (levelCheckWanted_) {
            auto check = recorderBridge_.setLevelCheck(true);
            co_await std::move(check);
        }
    }
}

QCoro::Task<> RecorderController::selectMicrophone(std::optional<std::string> deviceId) {
    if (deviceId && !hasInputDevice(*deviceId)) co_return;
    selectedMicrophone_ = deviceId;
    recorderBridge_.setMicrophone(selectedMicrophone_);
    if (choices_.microphone != deviceId) {
        choices_.microphone = deviceId;
        rememberChoices();
    }
    notifyListeners();
    // The meter follows the new choice at once.
    if (levelCheckWanted_) {
        auto check = recorderBridge_.setLevelCheck(true);
        co_await std::move(check);
    }
}

QCoro::Task<> RecorderController::setLevelCheck(bool on) {
    // Asking again would replace a stream that already flows with one that does not yet.
    if (on && levelCheckWanted_) co_return;
    levelCheckWanted_ = on;
    auto check = recorderBridge_.setLevelCheck(on);
    co_await std::move(check);
    if (!on && !activeRecording_) {
        inputLevel_ = 0.0;
        notifyListeners();
    }
}

void RecorderController::selectAppAudioSource(std::optional<RecorderSource> source) {
    selectedAppAudioSource_ = std::move(source);
    if (selectedAppAudioSource_ && selectedAppAudioSource_->subtitle &&
        choices_.appExecutable != selectedAppAudioSource_->subtitle) {
        choices_.appExecutable = selectedAppAudioSource_->subtitle;
        rememberChoices();
    }
    notifyListeners();
}

} // namespace quillmark
