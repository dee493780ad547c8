/*
 * Tests the Windows command-line helpers. splitCommandLine is checked against fixed strings, and
 * buildCommandLine with quoteArgument is checked by splitting its output back. readLaunchArguments
 * is checked for how it picks the link and flags text that cannot be converted. ComApartment is
 * checked for the apartment mode it holds on a thread while it lives.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host/link_text.h"
#include "host/windows/command_line.h"

using namespace quillmark::host::windows;

namespace {

// One case: a whole command line and the arguments expected after the program name.
struct SplitCase {
    std::wstring commandLine;
    std::vector<std::wstring> arguments; // after the program name
};

TEST(CommandLine, SplitsLikeWindows) {
    const std::vector<SplitCase> cases = {
        {L"p.exe a b", {L"a", L"b"}},
        {L"p.exe \"a b\"  c", {L"a b", L"c"}},
        {L"p.exe \"\" x", {L"", L"x"}},
        {L"p.exe a\\\\b", {L"a\\\\b"}},          // backslashes not before a quote are literal
        {L"p.exe a\\\"b", {L"a\"b"}},            // an odd count escapes the quote
        {L"p.exe \"a\\\\\" b", {L"a\\", L"b"}},  // an even count halves and the quote closes
        {L"p.exe \"\u00fc \U0001F600\"", {L"\u00fc \U0001F600"}},
    };
    for (const SplitCase &c : cases) {
        // The program name comes first in the split, so only the elements from the second on are
        // compared; the ASSERT_FALSE keeps that offset in range.
        const auto split = splitCommandLine(c.commandLine);
        ASSERT_TRUE(split.has_value());
        ASSERT_FALSE(split->empty());
        EXPECT_EQ(std::vector<std::wstring>(split->begin() + 1, split->end()), c.arguments)
            << std::string(c.commandLine.begin(), c.commandLine.end());
    }
}

TEST(CommandLine, QuotedArgumentsSplitBackUnchanged) {
    // These cover the quoting edge cases: empty, trailing backslashes, backslashes before a quote,
    // a lone quote or backslash, a tab, text outside the BMP, and a link mixing them all.
    const std::vector<std::wstring> arguments = {
        L"", L"plain", L"with space", L"quote\"inside", L"trailing\\", L"space then\\",
        L"\\\\server\\share\\", L"back\\\\\"quote", L"tab\there", L"\"", L"\\", L"\u00fc\U0001F600",
        L"quillmark-recorder://auth/callback?code=a b&state=\"x\"\\"};
    const std::wstring program = L"C:\\Program Files\\Quillmark\\quillmark_recorder.exe";
    const auto split = splitCommandLine(buildCommandLine(program, arguments));
    ASSERT_TRUE(split.has_value());
    std::vector<std::wstring> expected = {program};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(*split, expected);
    // Without a space or quote the argument is left bare.
    EXPECT_EQ(quoteArgument(L"plain"), L"plain");
    // Inside quotes the inner backslash stays single, but the trailing one is doubled so the
    // closing quote is not escaped.
    EXPECT_EQ(quoteArgument(L"a\\b c\\"), L"\"a\\b c\\\\\"");
}

TEST(CommandLine, FindsTheLinkAndFlagsOneThatIsNotText) {
    const LaunchArguments launch = readLaunchArguments(
        L"p.exe \" quillmark-recorder://space\" QUILLMARK-RECORDER://case "
        L"quillmark-recorder://first?code=\u00fc quillmark-recorder://second");
    // Every argument is kept, link or not.
    EXPECT_EQ(launch.arguments.size(), 4u);
    // The leading-space and uppercase forms are not taken, the first match wins over the later
    // link, and the text arrives as UTF-8.
    EXPECT_EQ(launch.link, std::string("quillmark-recorder://first?code=\xC3\xBC"));
    EXPECT_FALSE(launch.malformedLink);

    // A lone high surrogate cannot be converted, so this link argument fails.
    const LaunchArguments bad = readLaunchArguments(
        std::wstring(L"p.exe quillmark-recorder://auth/callback?code=") + wchar_t(0xD800) + L" other");
    // The failed argument is kept as an empty string, so positions are unchanged.
    EXPECT_EQ(bad.arguments, (std::vector<std::string>{"", "other"}));
    EXPECT_EQ(bad.link, std::nullopt);
    EXPECT_TRUE(bad.malformedLink);

    // Not valid text, but not a link either: only the argument is lost.
    const LaunchArguments other =
        readLaunchArguments(std::wstring(L"p.exe x") + wchar_t(0xDC00));
    EXPECT_EQ(other.arguments, std::vector<std::string>{""});
    EXPECT_FALSE(other.malformedLink);
}

TEST(CommandLine, ComApartmentIsSingleThreadedForItsLifetime) {
    // A fresh thread starts with no apartment, and the test thread's own state is left alone.
    std::thread([] {
        {
            const ComApartment apartment;
            ASSERT_EQ(apartment.result(), S_OK);
            // The thread is in a single-threaded apartment, so a multithreaded one is refused.
            EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        }
        // Left again: the thread may now join any apartment.
        const HRESULT again = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        EXPECT_EQ(again, S_OK);
        // Balances the successful CoInitializeEx so the thread leaves the apartment before it
        // ends.
        if (SUCCEEDED(again)) CoUninitialize();
    }).join();
}

} // namespace
