// The end of the session and the console's events against a real window of this thread and a
// program that seals through its own message loop. The block reason calls are the test's own:
// wine's are stubs.

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/windows/command_line.h"
#include "host/windows/session_end.h"

using namespace quillmark::host::windows;

namespace {

constexpr UINT kSealedMessage = WM_APP + 1;

std::vector<std::string> *blockLog = nullptr;
BOOL WINAPI recordCreate(HWND, LPCWSTR reason) {
    blockLog->push_back(reason == std::wstring(kSealingReason) ? "block" : "block?");
    return TRUE;
}
BOOL WINAPI recordDestroy(HWND) {
    blockLog->push_back("unblock");
    return TRUE;
}

// A hidden window standing in for the main window: the system's end-of-session messages reach
// the guard, and the program's "seal" completes when its message loop delivers kSealedMessage.
class Program {
public:
    Program() : end({&recordCreate, &recordDestroy}) {
        blockLog = &log;
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &Program::procedure;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"QuillmarkSessionEndTest";
        RegisterClassExW(&windowClass);
        window = CreateWindowExW(0, windowClass.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0,
                                 nullptr, nullptr, windowClass.hInstance, this);
    }
    ~Program() {
        CloseHandle(postedEvent);
        DestroyWindow(window);
        blockLog = nullptr;
    }

    SessionEnd::Program hooks() {
        SessionEnd::Program program;
        program.window = window;
        program.begin = [this] {
            log.push_back("begin");
            // Sealing takes a turn of the event loop, as the application's does.
            PostMessageW(window, kSealedMessage, 0, 0);
        };
        program.runEvents = [](const std::function<bool()> &finished, std::chrono::milliseconds) {
            MSG message;
            while (!finished() && GetMessageW(&message, nullptr, 0, 0) > 0)
                DispatchMessageW(&message);
        };
        program.post = [this](std::function<void()> task) {
            std::lock_guard lock(postedMutex);
            posted.push_back(std::move(task));
            postedCount.fetch_add(1);
            SetEvent(postedEvent);
        };
        return program;
    }
    void runPosted() {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(postedMutex);
            tasks.swap(posted);
        }
        for (auto &task : tasks)
            task();
    }
    void pumpUntilSealed() {
        MSG message;
        while (!end.isSealed() && GetMessageW(&message, nullptr, 0, 0) > 0)
            DispatchMessageW(&message);
    }

    SessionEnd end;
    HWND window = nullptr;
    std::vector<std::string> log;
    std::mutex postedMutex;
    std::deque<std::function<void()>> posted;
    std::atomic<int> postedCount{0};
    HANDLE postedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // What a SendMessageW of an end-of-session message saw when it returned.
    bool sealedOnReturn = false;

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            const auto *create = reinterpret_cast<const CREATESTRUCTW *>(lparam);
            SetWindowLongPtrW(window, GWLP_USERDATA,
                              reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto *self = reinterpret_cast<Program *>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (self != nullptr && message == kSealedMessage) {
            self->log.push_back("sealed");
            self->end.sealed();
            return 0;
        }
        if (self != nullptr && (message == WM_QUERYENDSESSION || message == WM_ENDSESSION)) {
            self->end.onWindowMessage(message, wparam);
            self->sealedOnReturn = self->end.isSealed();
            return message == WM_QUERYENDSESSION ? TRUE : 0;
        }
        return DefWindowProcW(window, message, wparam, lparam);
    }
};

} // namespace

TEST(SessionEnd, TheEndOfTheSessionSealsTheTakeBeforeTheMessageReturns) {
    const struct {
        const char *name;
        UINT message;
        WPARAM wparam;
        bool seals;
    } cases[] = {
        {"the question before the end", WM_QUERYENDSESSION, 0, true},
        {"the end itself", WM_ENDSESSION, TRUE, true},
        {"an end that was cancelled", WM_ENDSESSION, FALSE, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Program program;
        ASSERT_NE(program.window, nullptr);
        program.end.connect(program.hooks());
        SendMessageW(program.window, c.message, c.wparam, ENDSESSION_CLOSEAPP);
        if (!c.seals) {
            EXPECT_TRUE(program.log.empty());
            EXPECT_FALSE(program.sealedOnReturn);
            continue;
        }
        EXPECT_TRUE(program.sealedOnReturn);
        // The shutdown screen names the reason for exactly as long as sealing takes.
        EXPECT_EQ(program.log, (std::vector<std::string>{"block", "begin", "sealed", "unblock"}));
        // The end that follows the question finds nothing more to do.
        SendMessageW(program.window, WM_ENDSESSION, TRUE, 0);
        EXPECT_EQ(program.log.size(), 4u);
    }
}

TEST(SessionEnd, TheConsoleClosingWaitsUntilTheTakeIsSealed) {
    Program program;
    program.end.connect(program.hooks());
    std::atomic<bool> returned{false};
    BOOL result = FALSE;
    std::thread console([&] {
        result = program.end.onConsoleEvent(CTRL_CLOSE_EVENT);
        returned.store(true);
    });
    ASSERT_EQ(WaitForSingleObject(program.postedEvent, 10000), WAIT_OBJECT_0);
    program.runPosted(); // the UI thread begins
    EXPECT_EQ(program.log, std::vector<std::string>{"begin"});
    program.pumpUntilSealed();
    console.join();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(result, TRUE);
    EXPECT_EQ(program.log, (std::vector<std::string>{"begin", "sealed"}));
}

TEST(SessionEnd, ACtrlCBeforeTheProgramIsReadyIsKeptForIt) {
    Program program;
    // Ctrl+C is taken (the process stays) and remembered; a close has nothing to wait for yet.
    EXPECT_EQ(program.end.onConsoleEvent(CTRL_C_EVENT), TRUE);
    EXPECT_EQ(program.end.onConsoleEvent(CTRL_CLOSE_EVENT), FALSE);
    EXPECT_EQ(program.postedCount.load(), 0);
    program.end.connect(program.hooks());
    ASSERT_EQ(program.postedCount.load(), 1);
    program.runPosted();
    EXPECT_EQ(program.log, std::vector<std::string>{"begin"});
    // A second Ctrl+C while sealing begins nothing new.
    EXPECT_EQ(program.end.onConsoleEvent(CTRL_C_EVENT), TRUE);
    program.runPosted();
    EXPECT_EQ(program.log, std::vector<std::string>{"begin"});
}

TEST(SessionEnd, TheConsoleHandlerIsInPlaceOnceTheConsoleIsAttached) {
    attachParentConsole();
    // Only a handler that is installed can be removed.
    EXPECT_TRUE(SetConsoleCtrlHandler(&SessionEnd::consoleRoutine, FALSE));
    SetConsoleCtrlHandler(&SessionEnd::consoleRoutine, TRUE);
}
