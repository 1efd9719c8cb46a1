// The message loop: messages per second through one thread's loop (same thread and cross-thread), beside a
// bare mutex-guarded queue; the cost of one idle pass with many registered idle sockets, beside a bare
// epoll_wait; and one socket notification among many idle sockets. An idle pass must not grow with the idle
// count.

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/window.h"
#include "platform/win32/winsock.h"

namespace {

using namespace win32;

constexpr int kBatch = 1000;
constexpr uint32_t WM_BENCH = WM_USER + 1;
constexpr uint32_t WM_SOCKET = WM_USER + 101;

thread_local uint64_t handled = 0;
SOCKET activeSocket = INVALID_SOCKET;

LRESULT benchProcedure(HWND window, uint32_t message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_BENCH) {
        ++handled;
        return 0;
    }
    if (message == WM_SOCKET) {
        if (wParam == activeSocket && WSAGETSELECTEVENT(lParam) == FD_READ) {
            char buffer[64];
            if (win32::recv(activeSocket, buffer, sizeof buffer, 0) > 0) ++handled;
        }
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// One hidden window on the calling thread.
HWND benchWindow() {
    static const bool registered = [] {
        WNDCLASSA windowClass{};
        windowClass.style = CS_GLOBALCLASS;
        windowClass.lpfnWndProc = benchProcedure;
        windowClass.cbWndExtra = 12;
        windowClass.lpszClassName = "velmora_bench_window";
        return RegisterClassA(&windowClass) != 0;
    }();
    thread_local HWND window = registered ? CreateWindowExA(0, "velmora_bench_window", "", 0, 0, 0, 0, 0,
                                                            nullptr, nullptr, nullptr, nullptr)
                                          : nullptr;
    return window;
}

void pumpAll() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
}

void BM_LoopSameThread(benchmark::State& state) {
    HWND window = benchWindow();
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) PostMessageA(window, WM_BENCH, static_cast<WPARAM>(i), 0);
        pumpAll();
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LoopSameThread);

// Reference: the bare mechanism, a mutex-guarded deque and an indirect call per message.
void BM_ReferenceMutexDeque(benchmark::State& state) {
    struct Entry {
        HWND window;
        uint32_t message;
        WPARAM wParam;
        LPARAM lParam;
    };
    std::mutex mutex;
    std::deque<Entry> queue;
    WNDPROC procedure = benchProcedure;
    benchmark::DoNotOptimize(procedure);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            std::lock_guard lock(mutex);
            queue.push_back({nullptr, WM_BENCH, static_cast<WPARAM>(i), 0});
        }
        for (;;) {
            Entry e;
            {
                std::lock_guard lock(mutex);
                if (queue.empty()) break;
                e = queue.front();
                queue.pop_front();
            }
            procedure(e.window, e.message, e.wParam, e.lParam);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ReferenceMutexDeque);

// Another thread posts; the owner sleeps in MsgWaitForMultipleObjects and pumps.
void BM_LoopCrossThread(benchmark::State& state) {
    HWND window = benchWindow();
    constexpr int kMessages = 10000;
    for (auto _ : state) {
        const uint64_t target = handled + kMessages;
        std::thread poster([window] {
            for (int i = 0; i < kMessages; ++i) PostMessageA(window, WM_BENCH, static_cast<WPARAM>(i), 0);
        });
        while (handled < target) {
            MSG message;
            if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageA(&message);
            } else {
                MsgWaitForMultipleObjects(0, nullptr, false, 1000, QS_ALLINPUT);
            }
        }
        poster.join();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_LoopCrossThread)->UseRealTime();

// Idle registered sockets on the benchmark thread: both ends of loopback connections, registered for
// FD_READ | FD_WRITE | FD_CLOSE, their first FD_WRITE already handled.
class IdleSockets {
  public:
    static IdleSockets& instance() {
        static IdleSockets sockets;
        return sockets;
    }

    // Exactly `count` (even) registered idle sockets; false when the system refuses more.
    bool resize(int count) {
        HWND window = benchWindow();
        while (static_cast<int>(sockets_.size()) > count) {
            win32::closesocket(sockets_.back());
            sockets_.pop_back();
        }
        while (static_cast<int>(sockets_.size()) < count) {
            const SOCKET client = win32::socket(AF_INET, SOCK_STREAM, 0);
            if (client == INVALID_SOCKET) return false;
            const sockaddr_in target = address(port_);
            if (win32::connect(client, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
                return false;
            const SOCKET server = win32::accept(listener_, nullptr, nullptr);
            if (server == INVALID_SOCKET) return false;
            for (SOCKET s : {client, server}) {
                if (WSAAsyncSelect(s, window, WM_SOCKET, FD_READ | FD_WRITE | FD_CLOSE) != 0) return false;
                sockets_.push_back(s);
            }
            if (sockets_.size() % 512 == 0) settle();
        }
        settle();
        return true;
    }

    // One more connection whose server end is registered, for the active-socket benchmark.
    bool makeActive(SOCKET& peer) {
        peer = win32::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in target = address(port_);
        if (peer == INVALID_SOCKET ||
            win32::connect(peer, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
            return false;
        }
        activeSocket = win32::accept(listener_, nullptr, nullptr);
        if (activeSocket == INVALID_SOCKET) return false;
        const bool ok =
            WSAAsyncSelect(activeSocket, benchWindow(), WM_SOCKET, FD_READ | FD_WRITE | FD_CLOSE) == 0;
        settle();
        return ok;
    }

  private:
    IdleSockets() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        // Ten thousand sockets need more descriptors than the usual soft limit.
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        listener_ = win32::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in any = address(0);
        win32::bind(listener_, reinterpret_cast<const sockaddr*>(&any), sizeof any);
        win32::listen(listener_, 4096);
        sockaddr_in bound{};
        int length = sizeof bound;
        win32::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
        port_ = ntohs(bound.sin_port);
    }

    static sockaddr_in address(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    // Handles the first notifications until the loop is quiet.
    static void settle() {
        for (int quiet = 0; quiet < 3;) {
            pumpAll();
            quiet =
                MsgWaitForMultipleObjects(0, nullptr, false, 0, QS_ALLINPUT) == WAIT_TIMEOUT ? quiet + 1 : 0;
        }
    }

    SOCKET listener_ = INVALID_SOCKET;
    uint16_t port_ = 0;
    std::vector<SOCKET> sockets_;
};

// One pass of an idle loop: a peek that finds nothing and a wait that does not sleep.
void BM_IdlePass(benchmark::State& state) {
    if (!IdleSockets::instance().resize(static_cast<int>(state.range(0)))) {
        state.SkipWithError("could not open the sockets (open-file limit?)");
        return;
    }
    const uint64_t wakeupsBefore = messageLoopStats().socketWakeups;
    for (auto _ : state) {
        MSG message;
        benchmark::DoNotOptimize(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE));
        benchmark::DoNotOptimize(MsgWaitForMultipleObjects(0, nullptr, false, 0, QS_ALLINPUT));
    }
    state.counters["socket_wakeups"] = static_cast<double>(messageLoopStats().socketWakeups - wakeupsBefore);
}
BENCHMARK(BM_IdlePass)->Arg(0)->Arg(2)->Arg(1000)->Arg(10000);

// Reference: a bare epoll_wait that finds nothing.
void BM_ReferenceEpollWait(benchmark::State& state) {
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event events[16];
    for (auto _ : state) benchmark::DoNotOptimize(::epoll_wait(epoll, events, 16, 0));
    ::close(epoll);
}
BENCHMARK(BM_ReferenceEpollWait);

// One notification among the idle sockets: a byte sent by the peer, FD_READ, the handler's recv.
void BM_ActiveAmongIdle(benchmark::State& state) {
    IdleSockets& sockets = IdleSockets::instance();
    static SOCKET peer = INVALID_SOCKET;
    if (!sockets.resize(static_cast<int>(state.range(0))) ||
        (peer == INVALID_SOCKET && !sockets.makeActive(peer))) {
        state.SkipWithError("could not open the sockets (open-file limit?)");
        return;
    }
    for (auto _ : state) {
        const uint64_t target = handled + 1;
        win32::send(peer, "x", 1, 0);
        while (handled < target) {
            MSG message;
            if (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                DispatchMessageA(&message);
            } else {
                MsgWaitForMultipleObjects(0, nullptr, false, 1000, QS_ALLINPUT);
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ActiveAmongIdle)->Arg(2)->Arg(10000)->UseRealTime();

}  // namespace
