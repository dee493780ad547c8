/*
 * Covers how a second launch hands its link to the running instance. readForwardedLink decides
 * which copy-data payloads the running window accepts, decideLaunch turns whether another instance
 * runs and the result of the forward into run-or-exit, and sendLink sorts the outcome of the send
 * into a ForwardResult. The Forwarding fixture then runs the probe executable as a real first
 * instance that holds the instance mutex, and launches a second probe against it. A sentinel link
 * sent after each refusal proves, through the output file, that nothing else got through.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "host/link_text.h"
#include "host/windows/command_line.h"
#include "host/windows/single_instance.h"
#include "probe_names.h"
#include "probe_process.h"

using namespace quillmark::host;
using namespace quillmark::host::windows;

namespace {

TEST(ForwardedLink, OnlyATaggedZeroTerminatedLinkIsTaken) {
    // The bytes go in with their full size, so a terminating zero has to be part of the string
    // itself.
    const auto read = [](std::string bytes, ULONG_PTR tag = kForwardTag) {
        return readForwardedLink(tag, DWORD(bytes.size()), bytes.data());
    };
    const std::string link = "quillmark-recorder://auth/callback?code=1";
    EXPECT_EQ(read(link + '\0'), link);
    EXPECT_EQ(read(link + '\0', kForwardTag + 1), std::nullopt);
    EXPECT_EQ(read(link), std::nullopt);                                  // no terminating zero
    EXPECT_EQ(read(link + '\0' + "x" + '\0'), std::nullopt);             // a zero inside
    // Well-terminated text is still refused when it lacks the link prefix or is not valid UTF-8.
    EXPECT_EQ(read(std::string("https://example.com/") + '\0'), std::nullopt);
    EXPECT_EQ(read(std::string("quillmark-recorder://\xC0\xAF") + '\0'), std::nullopt);
    // Null data or a zero size is refused rather than read.
    EXPECT_EQ(readForwardedLink(kForwardTag, 5, nullptr), std::nullopt);
    EXPECT_EQ(readForwardedLink(kForwardTag, 0, link.data()), std::nullopt);

    std::string longest = kLinkPrefix;
    // The prefix is padded to kMaxForwardedBytes - 1 characters. With its zero that is exactly
    // kMaxForwardedBytes, the largest size accepted, and one more 'a' is refused.
    longest.resize(kMaxForwardedBytes - 1, 'a');
    EXPECT_EQ(read(longest + '\0'), longest);
    EXPECT_EQ(read(longest + "a" + '\0'), std::nullopt);
}

TEST(LaunchDecision, MirrorsTheHostsStart) {
    struct Case {
        const char *name;
        bool otherRuns;
        std::optional<std::string> link;
        bool malformed;
        std::optional<ForwardResult> forwardAnswer; // nullopt: forwarding must not happen
        bool run;
        int exitCode;
        bool notice = false; // the user is told in a message box
    };
    const std::string link = "quillmark-recorder://launch?campaignId=7";
    const std::vector<Case> cases = {
        {"first instance with a link", false, link, false, std::nullopt, true, 0},
        {"first instance, malformed link", false, std::nullopt, true, std::nullopt, true, 0},
        {"second without a link", true, std::nullopt, false, std::nullopt, true, 0},
        {"second with a malformed link", true, std::nullopt, true, std::nullopt, false, 2},
        {"accepted", true, link, false, ForwardResult::Accepted, false, 0},
        {"refused", true, link, false, ForwardResult::Refused, false, 2},
        {"blocked: the running one is elevated", true, link, false, ForwardResult::Blocked, false,
         2, true},
        {"no window", true, link, false, ForwardResult::NoWindow, true, 0},
    };
    for (const Case &c : cases) {
        LaunchArguments launch;
        launch.link = c.link;
        launch.malformedLink = c.malformed;
        // The calls are counted, so each case proves that forwarding happens exactly when
        // forwardAnswer is set.
        int forwarded = 0;
        const LaunchDecision decision =
            decideLaunch(launch, c.otherRuns, [&](const std::string &given) {
                ++forwarded;
                EXPECT_EQ(given, link) << c.name;
                // The fallback only serves cases that expect no call, and the count check flags
                // those calls.
                return c.forwardAnswer.value_or(ForwardResult::Accepted);
            });
        EXPECT_EQ(forwarded, c.forwardAnswer ? 1 : 0) << c.name;
        EXPECT_EQ(decision.run, c.run) << c.name;
        if (!decision.run) {
            EXPECT_EQ(decision.exitCode, c.exitCode) << c.name;
        }
        // Only a refusal that exits with code 2 carries a message. The notice is separate, and in
        // this table only the blocked case sets it.
        EXPECT_EQ(decision.message != nullptr, !decision.run && decision.exitCode == 2) << c.name;
        EXPECT_EQ(decision.notice != nullptr, c.notice) << c.name;
    }
    const InstanceNames names;
    const std::string_view mutex = kSingleInstanceName;
    // The mutex name is widened byte by byte, which matches only for an ASCII name.
    EXPECT_EQ(names.mutex, std::wstring(mutex.begin(), mutex.end()));
}

// The sending side of the hand-over, with SendMessageTimeoutW faked: a running window that
// runs as administrator is told apart from one that said no or hung, because only the user
// can mend it (UIPI refuses the message with ERROR_ACCESS_DENIED).
TEST(SendLink, TellsABlockedMessageFromARefusedOne) {
    const struct {
        const char *what;
        SendOutcome outcome;
        ForwardResult expected;
    } cases[] = {
        {"taken", {true, TRUE, ERROR_SUCCESS}, ForwardResult::Accepted},
        {"refused by the window", {true, FALSE, ERROR_SUCCESS}, ForwardResult::Refused},
        {"blocked by UIPI", {false, FALSE, ERROR_ACCESS_DENIED}, ForwardResult::Blocked},
        {"no answer in time", {false, FALSE, ERROR_TIMEOUT}, ForwardResult::Refused},
        {"the window is gone", {false, FALSE, ERROR_INVALID_WINDOW_HANDLE}, ForwardResult::Refused},
    };
    const std::string link = "quillmark-recorder://auth/callback?code=1&state=2";
    // This is a made-up handle: the faked send only compares it and never uses it.
    const auto window = reinterpret_cast<HWND>(0x1234);
    for (const auto &entry : cases) {
        int sent = 0;
        const ForwardResult result =
            sendLink(window, link, [&](HWND to, const COPYDATASTRUCT &data) {
                ++sent;
                EXPECT_EQ(to, window);
                EXPECT_EQ(data.dwData, kForwardTag);
                // The payload includes the terminating zero, as readForwardedLink requires.
                EXPECT_EQ(std::string(static_cast<const char *>(data.lpData), data.cbData),
                          link + '\0');
                return entry.outcome;
            });
        EXPECT_EQ(sent, 1) << entry.what;
        EXPECT_EQ(result, entry.expected) << entry.what;
    }
    // Too long to hand over: refused before anything is sent.
    std::string tooLong = kLinkPrefix;
    // With its zero this comes to kMaxForwardedBytes + 1 bytes, one more than readForwardedLink
    // accepts.
    tooLong.resize(kMaxForwardedBytes, 'a');
    EXPECT_EQ(sendLink(window, tooLong,
                       [](HWND, const COPYDATASTRUCT &) -> SendOutcome {
                           ADD_FAILURE() << "sent";
                           return {true, TRUE, ERROR_SUCCESS};
                       }),
              ForwardResult::Refused);
}

// Two real processes: a running instance and a second launch, both the probe executable.
class Forwarding : public ::testing::Test {
protected:
    // A unique id keeps each test's mutex and window apart from those of other runs.
    const std::wstring id = uniqueName(L"forwarding");
    const InstanceNames names = probeNames(id);
    TemporaryFile received;
    NamedEvent ready{uniqueName(L"QuillmarkProbeReady")};
    std::unique_ptr<Probe> first;
    const std::string sentinel = "quillmark-recorder://sentinel";

    // Returns once the first instance holds the mutex (its window may come later).
    void startFirst(int windowDelayMs = 0) {
        first = std::make_unique<Probe>(
            std::vector<std::pair<std::wstring, std::wstring>>{
                {L"QM_PROBE_ROLE", L"first"}, {L"QM_PROBE_NAME", id},
                {L"QM_PROBE_OUT", received.path()}, {L"QM_PROBE_READY", ready.name()},
                {L"QM_PROBE_DELAY_MS", std::to_wstring(windowDelayMs)}},
            std::vector<std::wstring>{});
        ASSERT_TRUE(first->started());
        HANDLE either[] = {ready.handle(), first->handle()};
        // Waits for the ready event or for the first probe to exit. An early exit yields
        // WAIT_OBJECT_0 + 1 and fails here instead of waiting out ten seconds.
        ASSERT_EQ(WaitForMultipleObjects(2, either, FALSE, 10000), WAIT_OBJECT_0);
    }

    int launch(const std::vector<std::wstring> &arguments) {
        Probe second({{L"QM_PROBE_ROLE", L"launch"}, {L"QM_PROBE_NAME", id}}, arguments);
        EXPECT_TRUE(second.started());
        // The second probe's exit code is the test's verdict on what the launch decided.
        return second.wait();
    }

    // The first instance took nothing before: it takes the sentinel and ends with it alone.
    void expectOnlySentinelReceived() {
        EXPECT_EQ(forwardLink(sentinel, names), ForwardResult::Accepted);
        EXPECT_EQ(first->wait(), 0);
        EXPECT_EQ(received.read(), sentinel);
    }
};

TEST_F(Forwarding, SecondLaunchHandsItsLinkOverAndExits) {
    ASSERT_NO_FATAL_FAILURE(startFirst());
    const std::string link =
        "quillmark-recorder://auth/callback?code=c0de&state=\xC3\xBC\xF0\x9F\x98\x80";
    // An unrelated argument comes before the link, and the link holds a four-byte UTF-8 character;
    // the link must still arrive intact.
    EXPECT_EQ(launch({L"--other", toUtf16(link).value()}), 0);
    // 0: the first also restored its minimised main window.
    EXPECT_EQ(first->wait(), 0);
    EXPECT_EQ(received.read(), link);
}

TEST_F(Forwarding, AWindowThatComesLateStillGetsTheLink) {
    ASSERT_NO_FATAL_FAILURE(startFirst(300));
    EXPECT_EQ(launch({L"quillmark-recorder://launch?campaignId=42"}), 0);
    EXPECT_EQ(first->wait(), 0);
    EXPECT_EQ(received.read(), "quillmark-recorder://launch?campaignId=42");
}

TEST_F(Forwarding, LaunchWithoutALinkRunsBesideTheFirst) {
    ASSERT_NO_FATAL_FAILURE(startFirst());
    // The scheme differs only in case, so this is not a link: the launch runs beside the first,
    // which its probe reports as 11.
    EXPECT_EQ(launch({L"Quillmark-Recorder://not-exactly-the-scheme"}), 11);
    expectOnlySentinelReceived();
}

TEST_F(Forwarding, LinkThatIsNotValidTextIsRefused) {
    ASSERT_NO_FATAL_FAILURE(startFirst());
    // A lone high surrogate cannot become UTF-8, which makes the link malformed; with another
    // instance running, that exits with 2.
    EXPECT_EQ(launch({std::wstring(L"quillmark-recorder://auth/callback?code=") + wchar_t(0xD800)}), 2);
    expectOnlySentinelReceived();
}

TEST_F(Forwarding, RunningWindowTakesOnlyLinks) {
    ASSERT_NO_FATAL_FAILURE(startFirst());
    std::string tooLong = kLinkPrefix;
    tooLong.resize(kMaxForwardedBytes, 'a');
    for (const std::string &bad : {std::string("quillmark-recorder://\xC0\xAF"),
                                   std::string("https://example.com/"),
                                   std::string("quillmark-recorder://a\0b", 24), tooLong}) {
        EXPECT_EQ(forwardLink(bad, names), ForwardResult::Refused);
    }
    expectOnlySentinelReceived();
}

TEST_F(Forwarding, WithoutAWindowTheLaunchRunsWithItsLink) {
    EXPECT_EQ(launch({L"quillmark-recorder://x"}), 10); // nobody runs
    const InstanceMutex running(names.mutex);            // an instance still starting
    // This process created the mutex, so from its side no other instance runs, yet the probe sees
    // one.
    ASSERT_FALSE(running.otherInstanceRuns());
    const auto start = std::chrono::steady_clock::now();
    // The probe finds the mutex held but no window, keeps searching, and then runs with its link.
    EXPECT_EQ(launch({L"quillmark-recorder://x"}), 11);
    // It searched the whole second before giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, (kForwardAttempts - 1) * kForwardInterval);
}

} // namespace
