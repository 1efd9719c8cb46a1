// Windows and message queues: fake window procedures driven by the message loop of the test thread.

#include "platform/win32/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/errors.h"

namespace win32 {
namespace {

// Private message numbers above WM_USER; record logs them as offsets from WM_USER, so WM_TEST
// shows as "1".
constexpr uint32_t WM_TEST = WM_USER + 1;
constexpr uint32_t WM_NESTED = WM_USER + 2;
constexpr uint32_t WM_DESTROY_SELF = WM_USER + 3;

// What the fake procedures saw, in order; one log per test thread.
thread_local std::vector<std::string> seen;

// Logs "offset:wParam", so WM_TEST with wParam 42 gives "1:42".
void record(HWND window, uint32_t message, WPARAM wParam) {
    (void)window;
    seen.push_back(std::to_string(message - WM_USER) + ":" + std::to_string(wParam));
}

// Pumps the calling thread's queue until it is empty.
int pumpAll() {
    int dispatched = 0;
    MSG message;
    // Peeks with no window or message filter, the one form the tests below show PeekMessageA
    // accepting.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        // Stops at WM_QUIT and posts it again, so the quit stays pending for the caller's loop
        // instead of being swallowed; the returned count leaves the quit out.
        if (message.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(message.wParam));
            break;
        }
        TranslateMessage(&message);
        DispatchMessageA(&message);
        ++dispatched;
    }
    return dispatched;
}

LRESULT recordingProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_TEST:
            record(window, message, wParam);
            return 0;
        case WM_NESTED:
            // Re-enters the loop from inside a procedure, as a blocking call inside an event handler does.
            seen.push_back("nested-begin");
            // Posted behind the WM_TEST already queued, so the nested pump dispatches that one
            // first and then 99.
            PostMessageA(window, WM_TEST, 99, 0);
            pumpAll();
            seen.push_back("nested-end");
            return 0;
        case WM_DESTROY_SELF:
            // Destroys its own window from inside its procedure; IsWindow straight after must
            // already report it gone.
            seen.push_back(DestroyWindow(window) ? "destroyed" : "not-destroyed");
            seen.push_back(IsWindow(window) ? "still-window" : "gone");
            return 0;
        default:
            // Everything else, such as WM_CLOSE, goes to the default procedure, which destroys the
            // window on close.
            return DefWindowProcA(window, message, wParam, lParam);
    }
}

// A class per test (the class table is process-wide) and one window of it on the test thread.
class WindowTest : public ::testing::Test {
  protected:
    // The class name includes the test name so each test registers its own class; the 12 extra
    // window bytes back the extra-byte test.
    void SetUp() override {
        seen.clear();
        className_ =
            std::string("velmora_test_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        WNDCLASSA windowClass{};
        windowClass.style = CS_GLOBALCLASS;
        windowClass.lpfnWndProc = recordingProcedure;
        windowClass.cbWndExtra = 12;
        windowClass.lpszClassName = className_.c_str();
        ASSERT_NE(RegisterClassA(&windowClass), 0);
        window_ =
            CreateWindowExA(0, className_.c_str(), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(window_, nullptr);
    }
    void TearDown() override {
        // Dispatches what a test left queued, then drops anything still pending such as a WM_QUIT,
        // so the next test starts with an empty queue.
        pumpAll();
        MSG quit;
        while (PeekMessageA(&quit, nullptr, 0, 0, PM_REMOVE)) {
        }
        // Some tests destroy the window themselves; unregistering succeeds only once no window of
        // the class remains.
        if (IsWindow(window_)) DestroyWindow(window_);
        EXPECT_TRUE(UnregisterClassA(className_.c_str(), nullptr));
    }

    std::string className_;
    HWND window_ = nullptr;
};

TEST_F(WindowTest, PeekHandsOutOneMessagePerCallInPostingOrder) {
    for (WPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessageA(window_, WM_TEST, i, 0));
    for (WPARAM i = 1; i <= 3; ++i) {
        MSG message{};
        ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(message.hwnd, window_);
        EXPECT_EQ(message.message, WM_TEST);
        EXPECT_EQ(message.wParam, i);
        EXPECT_EQ(DispatchMessageA(&message), 0);
        // seen grows by one per dispatch, so it equals i after the i-th peek.
        EXPECT_EQ(seen.size(), i) << "one message per peek";
    }
    MSG none;
    EXPECT_FALSE(PeekMessageA(&none, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(WindowTest, QuitComesAfterPostedMessagesAndCanBeReadAgainAfterRepost) {
    // The quit flag is set before the message is posted, yet the posted message is read first.
    PostQuitMessage(7);
    ASSERT_TRUE(PostMessageA(window_, WM_TEST, 1, 0));
    MSG message{};
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_TEST) << "posted messages come before WM_QUIT";
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.hwnd, nullptr);
    EXPECT_EQ(message.wParam, 7u);
    EXPECT_FALSE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) << "taking WM_QUIT clears the flag";

    // A wait loop that meets WM_QUIT posts it again, so the host's own loop still sees it.
    PostQuitMessage(static_cast<int>(message.wParam));
    // With zero handles, WAIT_OBJECT_0 means input is waiting, here the pending quit.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 0, QS_ALLINPUT), WAIT_OBJECT_0)
        << "the quit flag wakes a wait";
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.message, WM_QUIT);
    EXPECT_EQ(message.wParam, 7u);
}

TEST_F(WindowTest, PostFromAnotherThreadWakesTheSleepingOwner) {
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        // Give the owner time to fall asleep first; the owner's wait has no limit that could end it
        // otherwise.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        posted = PostMessageA(window_, WM_TEST, 42, 0);
    });
    // No handles and no time limit, so only the post from the other thread can end this wait.
    const uint32_t result = MsgWaitForMultipleObjects(0, nullptr, false, INFINITE, QS_ALLINPUT);
    poster.join();
    EXPECT_EQ(result, 0u);
    EXPECT_TRUE(posted);
    EXPECT_EQ(pumpAll(), 1);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:42"}));
}

TEST_F(WindowTest, ManyThreadsPostingLoseNothing) {
    constexpr int kThreads = 4;
    constexpr int kEach = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread posts its own index as wParam so the counts can be checked per sender.
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) PostMessageA(window_, WM_TEST, static_cast<WPARAM>(t), 0);
        });
    }
    int received = 0;
    std::vector<int> perThread(kThreads, 0);
    while (received < kThreads * kEach) {
        MSG message;
        if (!PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
            // Queue empty: waits up to 10 s for more, so a lost message fails the test instead of
            // hanging it.
            ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 10000, QS_ALLINPUT), WAIT_OBJECT_0);
            continue;
        }
        // wParam is a thread index from 0 to kThreads − 1.
        ++perThread[message.wParam];
        ++received;
    }
    for (auto& poster : posters) poster.join();
    for (int count : perThread) EXPECT_EQ(count, kEach);
}

TEST_F(WindowTest, ProcedureMayReenterTheLoop) {
    ASSERT_TRUE(PostMessageA(window_, WM_NESTED, 0, 0));
    ASSERT_TRUE(PostMessageA(window_, WM_TEST, 1, 0));
    pumpAll();
    // The nested pump inside the first procedure also dispatched the message posted before it and its own.
    EXPECT_EQ(seen, (std::vector<std::string>{"nested-begin", "1:1", "1:99", "nested-end"}));
}

TEST_F(WindowTest, ProcedureMayDestroyItsOwnWindowAndLaterMessagesAreDropped) {
    ASSERT_TRUE(PostMessageA(window_, WM_DESTROY_SELF, 0, 0));
    ASSERT_TRUE(PostMessageA(window_, WM_TEST, 1, 0));  // queued before the destruction: dropped
    pumpAll();
    EXPECT_EQ(seen, (std::vector<std::string>{"destroyed", "gone"}));
    EXPECT_FALSE(IsWindow(window_));
    // After destruction the handle value is dead: posting and destroying again both fail with
    // ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_FALSE(PostMessageA(window_, WM_TEST, 2, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(DestroyWindow(window_));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTest, DefaultProcedureDestroysOnClose) {
    ASSERT_TRUE(PostMessageA(window_, WM_CLOSE, 0, 0));
    pumpAll();
    EXPECT_FALSE(IsWindow(window_));
}

TEST_F(WindowTest, ThreadMessageGoesToTheCallingThread) {
    // A null window posts to the calling thread's own queue; dispatching it calls no procedure, so
    // nothing is recorded.
    ASSERT_TRUE(PostMessageA(nullptr, WM_TEST, 5, 0));
    MSG message{};
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(message.hwnd, nullptr);
    EXPECT_EQ(message.wParam, 5u);
    EXPECT_EQ(DispatchMessageA(&message), 0);
    EXPECT_TRUE(seen.empty());
}

TEST_F(WindowTest, HandlesAreNotReused) {
    std::vector<HWND> handles{window_};
    // Each new window is destroyed straight away, so a reused handle value would match one already
    // in the list.
    for (int i = 0; i < 50; ++i) {
        HWND next =
            CreateWindowExA(0, className_.c_str(), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(next, nullptr);
        for (HWND old : handles) ASSERT_NE(next, old);
        handles.push_back(next);
        ASSERT_TRUE(DestroyWindow(next));
    }
}

TEST_F(WindowTest, ExtraBytesHoldPointerSizedValues) {
    int object = 0;
    const auto value = reinterpret_cast<LONG_PTR>(&object);
    EXPECT_EQ(GetWindowLongA(window_, 0), 0);
    // The previous value 0 is also the failure result, so the last error, ERROR_SUCCESS here,
    // tells the two apart.
    EXPECT_EQ(SetWindowLongA(window_, 0, value), 0);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "a previous value of 0 is told from a failure";
    EXPECT_EQ(GetWindowLongA(window_, 0), value);
    EXPECT_EQ(SetWindowLongA(window_, 0, 5), value) << "returns the previous value";
    // An 8-byte value at offset 4 ends exactly at byte 12.
    EXPECT_EQ(SetWindowLongA(window_, 4, 6), 0) << "12 extra bytes hold a pointer at offset 4";

    struct BadIndex {
        int index;
    };
    // Indexes outside the extra bytes, and -1, make both calls return 0 with ERROR_INVALID_INDEX.
    for (const BadIndex c : {BadIndex{-1}, BadIndex{5}, BadIndex{12}}) {
        SCOPED_TRACE(c.index);
        SetLastError(0);
        EXPECT_EQ(SetWindowLongA(window_, c.index, 1), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
        SetLastError(0);
        EXPECT_EQ(GetWindowLongA(window_, c.index), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    }
}

TEST_F(WindowTest, ClassRules) {
    WNDCLASSA again{};
    again.lpfnWndProc = recordingProcedure;
    std::string upper = className_;
    // Upper-casing the registered name gives a different string that must still count as the same
    // class.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    again.lpszClassName = upper.c_str();
    EXPECT_EQ(RegisterClassA(&again), 0) << "names compare without case";
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

    // window_ still exists, so unregistering fails; TearDown unregisters the class once the window
    // is gone.
    EXPECT_FALSE(UnregisterClassA(upper.c_str(), nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    EXPECT_FALSE(UnregisterClassA("velmora_no_such_class", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);

    EXPECT_EQ(
        CreateWindowExA(0, "velmora_no_such_class", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

    WNDCLASSA noProcedure{};
    noProcedure.lpszClassName = "velmora_no_procedure";
    // A class with no window procedure is refused.
    EXPECT_EQ(RegisterClassA(&noProcedure), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WindowTest, OnlyTheOwnerDestroysAndTheThreadsEndDestroysItsWindows) {
    bool destroyedElsewhere = true;
    uint32_t error = 0;
    HWND foreign = nullptr;
    std::thread other([&] {
        // This thread does not own window_, so the destruction is denied with ERROR_ACCESS_DENIED.
        destroyedElsewhere = DestroyWindow(window_);
        error = GetLastError();
        foreign =
            CreateWindowExA(0, className_.c_str(), "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
        // The post to the new window stays queued on this thread, which ends without pumping it.
        PostMessageA(foreign, WM_TEST, 1, 0);
    });
    other.join();
    EXPECT_FALSE(destroyedElsewhere);
    EXPECT_EQ(error, ERROR_ACCESS_DENIED);
    EXPECT_TRUE(IsWindow(window_));
    ASSERT_NE(foreign, nullptr);
    EXPECT_FALSE(IsWindow(foreign)) << "a window ends with its thread";
    // Posting to a window destroyed when its thread ended fails.
    EXPECT_FALSE(PostMessageA(foreign, WM_TEST, 2, 0));
}

TEST_F(WindowTest, UnsupportedPeekFormsFail) {
    struct Case {
        const char* name;
        HWND window;
        uint32_t low;
        uint32_t high;
        uint32_t remove;
        uint32_t error;
    };
    const Case cases[] = {
        {"window filter", window_, 0, 0, PM_REMOVE, ERROR_INVALID_PARAMETER},
        {"message range", nullptr, WM_USER, WM_USER + 10, PM_REMOVE, ERROR_INVALID_PARAMETER},
        {"no remove", nullptr, 0, 0, PM_NOREMOVE, ERROR_NOT_SUPPORTED},
    };
    // One message is queued before the failing peeks, to show that they remove nothing.
    ASSERT_TRUE(PostMessageA(window_, WM_TEST, 1, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MSG message;
        EXPECT_FALSE(PeekMessageA(&message, c.window, c.low, c.high, c.remove));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(pumpAll(), 1) << "the message is still there";
    // A nonzero handle count with a null handle array is refused.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, nullptr, false, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WindowTest, WaitTimesOutWithoutMessages) {
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    // A 5 ms limit with nothing queued times out too.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 5, QS_ALLINPUT), WAIT_TIMEOUT);
}

TEST_F(WindowTest, WaitLetsTheTestClocksTimePass) {
    // While scoped is alive, GetTickCount and timed waits follow testClock.
    ManualClock testClock;
    ScopedClock scoped(testClock);
    const uint32_t before = GetTickCount();
    // With nothing queued the wait runs its full 60000 ms of test-clock time, and the tick count
    // must move at least that far.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 60000, QS_ALLINPUT), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount() - before, 60000u);
    ASSERT_TRUE(PostMessageA(window_, WM_TEST, 1, 0));
    // With a message queued, the same long wait returns WAIT_OBJECT_0 at once.
    EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, false, 60000, QS_ALLINPUT), WAIT_OBJECT_0);
}

TEST(WindowErrorTexts, WindowCodesHaveSystemTexts) {
    struct Case {
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle."},
        {ERROR_CANNOT_FIND_WND_CLASS, "Cannot find window class."},
        {ERROR_CLASS_ALREADY_EXISTS, "Class already exists."},
        {ERROR_CLASS_DOES_NOT_EXIST, "Class does not exist."},
        {ERROR_CLASS_HAS_WINDOWS, "Class still has open windows."},
        {ERROR_INVALID_INDEX, "Invalid index."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        char buffer[256];
        // length counts the characters written, without a terminator; system message texts end
        // with CR LF, which the expectation appends.
        const uint32_t length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                               nullptr, c.code, 0, buffer, sizeof buffer, nullptr);
        EXPECT_EQ(std::string(buffer, length), std::string(c.text) + "\r\n");
    }
}

}  // namespace
}  // namespace win32
