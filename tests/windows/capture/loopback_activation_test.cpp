// The process-loopback activation against a fake system: wine has no process loopback.

#include <gtest/gtest.h>

#include "com_fakes.h"

using namespace std::chrono_literals;
using namespace quillmark::capture;
using namespace quillmark::capture::windows_audio;
using fakes::FakeActivation;
using fakes::FakeAudioClient;

namespace {

// What one activation returned and how long it took, so the time-out tests can bound the wait.
struct Outcome {
    StatusCode status;
    IAudioClient *client;
    std::chrono::steady_clock::duration took;
};

// Activates for process 4242 through the fake's function; without a flag of its own the wait sees
// a cancel flag that stays false.
Outcome activate(FakeActivation &fake, std::chrono::milliseconds timeout = 10s,
                 HANDLE wake = nullptr, const std::atomic<bool> *cancelled = nullptr) {
    // Static, so the reference handed to activateProcessLoopback stays valid whenever the test
    // passes no flag.
    static const std::atomic<bool> never{false};
    // Starts non-null, so a later `nullptr` proves the code under test wrote the out-parameter on
    // failure rather than leaving it alone.
    IAudioClient *client = reinterpret_cast<IAudioClient *>(1);
    const auto began = std::chrono::steady_clock::now();
    const StatusCode status = activateProcessLoopback(fake.function(), 4242, timeout, wake,
                                                      cancelled ? *cancelled : never, &client);
    return {status, client, std::chrono::steady_clock::now() - began};
}

} // namespace

TEST(LoopbackActivation, AsksForTheProcessTreeAndHandsOverTheClient) {
    FakeAudioClient client;
    FakeActivation fake;
    fake.operation.activated = &client;

    const Outcome outcome = activate(fake);

    ASSERT_EQ(outcome.status, kOk);
    EXPECT_EQ(outcome.client, &client);
    EXPECT_EQ(fake.devicePath, L"VAD\\Process_Loopback");
    EXPECT_TRUE(fake.interfaceId == __uuidof(IAudioClient));
    EXPECT_EQ(fake.variantType, VT_BLOB);
    // The fake copies `parameters` only when the blob has exactly this size: activation type,
    // process id and mode, four bytes each.
    EXPECT_EQ(fake.blobSize, 12u);
    EXPECT_EQ(fake.parameters.ActivationType, AUDIOCLIENT_ACTIVATION_TYPE_PROCESS_LOOPBACK);
    EXPECT_EQ(fake.parameters.ProcessLoopbackParams.TargetProcessId, 4242u);
    EXPECT_EQ(fake.parameters.ProcessLoopbackParams.ProcessLoopbackMode,
              PROCESS_LOOPBACK_MODE_INCLUDE_TARGET_PROCESS_TREE);

    // The handler is agile (the system calls it from its own threads) and nothing more.
    IActivateAudioInterfaceCompletionHandler *handler = fake.handler();
    ASSERT_NE(handler, nullptr);
    // Each accepted query adds a reference that the loop gives back at once, so the counts checked
    // at the end stay balanced.
    for (const IID &id : {__uuidof(IUnknown), __uuidof(IActivateAudioInterfaceCompletionHandler),
                          __uuidof(IAgileObject)}) {
        void *object = nullptr;
        EXPECT_EQ(handler->QueryInterface(id, &object), S_OK);
        ASSERT_NE(object, nullptr);
        static_cast<IUnknown *>(object)->Release();
    }
    // Non-null beforehand, so the check below shows that a refused query clears the pointer.
    void *object = reinterpret_cast<void *>(1);
    EXPECT_EQ(handler->QueryInterface(__uuidof(IAudioClient), &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);

    // The caller owns one reference; everything else was given back, the handler freed.
    EXPECT_EQ(fake.finish(), 0);
    // Two references: the fake's own starting one plus the one handed to the caller; the operation
    // back at 1 means the code under test released it.
    EXPECT_EQ(client.references(), 2u);
    outcome.client->Release();
    EXPECT_EQ(client.references(), 1u);
    EXPECT_EQ(fake.operation.references(), 1u);
}

// Each row fails one step; the expected status is that step's own HRESULT, `kErrorPointer` when
// success brings no object, and E_NOINTERFACE when the object does not answer IAudioClient.
TEST(LoopbackActivation, FailuresComeBackAsTheirResult) {
    FakeAudioClient client;
    // The capture client answers only IUnknown and IAudioCaptureClient, so asking it for
    // IAudioClient fails.
    IUnknown *notAnAudioClient = &client.capture; // answers IAudioCaptureClient only
    const struct {
        const char *what;
        HRESULT call;
        HRESULT getResult;
        HRESULT activation;
        IUnknown *activated;
        StatusCode expected;
    } cases[] = {
        {"the call is refused", E_ACCESSDENIED, S_OK, S_OK, &client, 0x80070005},
        {"the result cannot be read", S_OK, E_UNEXPECTED, S_OK, &client, 0x8000FFFF},
        {"the activation failed", S_OK, S_OK, HRESULT(0x80070002), &client, 0x80070002},
        {"success without an object", S_OK, S_OK, S_OK, nullptr, kErrorPointer},
        {"an object that is no audio client", S_OK, S_OK, S_OK, notAnAudioClient, 0x80004002},
    };
    for (const auto &entry : cases) {
        SCOPED_TRACE(entry.what);
        FakeActivation fake;
        fake.callResult = entry.call;
        fake.operation.callResult = entry.getResult;
        fake.operation.activationResult = entry.activation;
        fake.operation.activated = entry.activated;

        const Outcome outcome = activate(fake);

        EXPECT_EQ(outcome.status, entry.expected);
        EXPECT_EQ(outcome.client, nullptr);
        // A refused call never took the handler, so `finish` has none (-1); in every other row it
        // must free the handler (0).
        EXPECT_EQ(fake.finish(), entry.call == S_OK ? 0 : -1);
        EXPECT_EQ(fake.operation.references(), 1u);
        EXPECT_EQ(client.references(), 1u);
        // Back at 1, the client and its capture client show that any reference taken while
        // querying the result was given back.
        EXPECT_EQ(client.capture.references(), 1u);
    }
}

TEST(LoopbackActivation, GivesUpAfterTheTimeOutAndSurvivesALateAnswer) {
    FakeAudioClient client;
    FakeActivation fake;
    fake.answer = FakeActivation::Answer::Never;
    fake.operation.activated = &client;

    // With `Answer::Never` nothing answers, so only the 50 ms time-out can end the wait.
    const Outcome outcome = activate(fake, 50ms);

    EXPECT_EQ(outcome.status, kErrorTimeout);
    EXPECT_EQ(outcome.client, nullptr);
    EXPECT_GE(outcome.took, 40ms); // the system's wait may end a tick early
    EXPECT_LT(outcome.took, 5s);
    // The system answers after all: the handler is still there to take it, then goes.
    fake.answerNow();
    EXPECT_EQ(fake.finish(), 0);
    EXPECT_EQ(client.references(), 1u);
    EXPECT_EQ(fake.operation.references(), 1u);
}

TEST(LoopbackActivation, ACancelledCaptureStopsTheWait) {
    FakeActivation fake;
    fake.answer = FakeActivation::Answer::Never;
    const HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(wake, nullptr);
    std::atomic<bool> cancelled{false};
    // The stop comes while the system works on the activation.
    const ActivateAudioInterface startsThenStops = fake.function();
    IAudioClient *client = nullptr;
    const auto began = std::chrono::steady_clock::now();
    const StatusCode status = activateProcessLoopback(
        [&](const wchar_t *path, REFIID id, PROPVARIANT *variant,
            IActivateAudioInterfaceCompletionHandler *handler,
            IActivateAudioInterfaceAsyncOperation **operation) {
            const HRESULT result = startsThenStops(path, id, variant, handler, operation);
            cancelled.store(true);
            SetEvent(wake);
            return result;
        },
        4242, 10s, wake, cancelled, &client);

    // The wait must end on the wake event and the flag, long before its 10 s time-out.
    EXPECT_EQ(status, kErrorAbort);
    EXPECT_EQ(client, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    // Even with no answer ever given, the fake's release of the handler is the last one, so the
    // code under test kept none.
    EXPECT_EQ(fake.finish(), 0);
    CloseHandle(wake);
}
