#pragma once
// Internal to the window and socket layer: the message queue of one thread.
// Each thread that owns windows or reads messages has one ThreadQueue: a FIFO of posted messages (any thread
// may post; only the owner takes), an eventfd that wakes the owner when another thread posts, and one epoll
// set holding that eventfd and every socket registered with WSAAsyncSelect on the thread's windows. Socket
// readiness is turned into notifications only when the owner looks (take, wait), so an idle socket costs
// nothing. Interest removals are deferred until the owner is about to wait again: a socket whose notification
// is handled before then (the usual case) causes no epoll_ctl at all.
// The queue lives as long as its thread or anything that still refers to it (windows, sockets); once the
// thread has ended it accepts no more posts.

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/win32/window.h"

namespace win32::detail {

struct QueuedMessage {
    HWND hwnd;
    uint32_t message;
    WPARAM wParam;
    LPARAM lParam;
    // Non-zero for a socket notification: the registration it belongs to (winsock.cpp). A notification whose
    // socket has been closed or re-registered since is dropped when taken.
    uint64_t socketToken;
    // Non-zero for the reply of an asynchronous look-up (winsock_async.cpp): its result is written into the
    // caller's buffer when the message is handed out, or the message is dropped when the request was
    // cancelled.
    uint64_t asyncRequest = 0;
};

class ThreadQueue {
  public:
    // The calling thread's queue, made on first use; null when its eventfd or epoll set cannot be made (the
    // last error then tells why).
    static ThreadQueue* current();
    static std::shared_ptr<ThreadQueue> currentShared();

    ~ThreadQueue();
    ThreadQueue(const ThreadQueue&) = delete;
    ThreadQueue& operator=(const ThreadQueue&) = delete;

    // Any thread. False once the owning thread has ended.
    bool post(const QueuedMessage& message);

    // Owner thread only.
    bool take(QueuedMessage& out);  // the oldest message, after looking at the sockets when due
    void setQuit(int exitCode);
    bool takeQuit(int& exitCode);
    // Waits up to `milliseconds` (INFINITE: no limit) until a message or WM_QUIT is there; false on time-out.
    bool waitForMessage(uint32_t milliseconds);
    bool isCurrentThread() const;
    // Called while the socket table is locked (winsock.cpp): the socket's kernel interest is wider than
    // needed; narrow it before the next wait.
    void deferInterestUpdate(int fd);

    int epollFd() const { return epoll_; }
    // Sockets now in the epoll set; kept by winsock.cpp.
    std::atomic<int> watchedSockets{0};
    // Wake-ups of epoll_wait that reported socket readiness, and readiness reports handled (owner only).
    uint64_t socketWakeups = 0;
    uint64_t socketEvents = 0;

  private:
    ThreadQueue() = default;
    friend struct ThreadQueueHolder;
    void close();
    // Applies deferred interest changes, then waits up to `timeoutMs` (-1: no limit) in epoll_wait and turns
    // what it reports into messages. True when it woke for anything.
    bool poll(int timeoutMs);

    std::mutex mutex_;
    std::deque<QueuedMessage> messages_;  // guarded by mutex_
    bool signalled_ = false;              // guarded by mutex_: the eventfd holds a count
    bool closed_ = false;                 // guarded by mutex_
    // Owner only.
    bool quitPending_ = false;
    int quitCode_ = 0;
    unsigned sinceSocketPoll_ = 0;
    std::vector<int> deferred_;
    std::vector<QueuedMessage> harvested_;
    int eventFd_ = -1;
    int epoll_ = -1;
};

// Hooks between the pieces of the layer.
// winsock.cpp: turns epoll reports of sockets into notifications (appended to `out`); applies deferred
// interest changes of `fds`. Both run on the owner thread of `queue`.
void handleSocketEvents(ThreadQueue& queue, const epoll_event* events, int count,
                        std::vector<QueuedMessage>& out);
void applyDeferredInterest(ThreadQueue& queue, const std::vector<int>& fds);
// winsock.cpp: whether a socket notification still belongs to the socket's current registration.
bool socketNotificationCurrent(WPARAM socket, uint64_t token);
// winsock_async.cpp: on the owner thread, as the reply of request `request` is handed out: writes its result
// into the caller's buffer and sets the reply's lParam; false when the request was cancelled (drop it).
bool deliverAsyncReply(uint64_t request, LPARAM& lParam);
// winsock_async.cpp: forgets the request of a reply that will never be handed out (its window is gone).
void dropAsyncReply(uint64_t request);
// window.cpp: forgets the windows of a thread that has ended; the queue of a window's owner (null when the
// window does not exist).
void releaseWindowsOf(ThreadQueue* queue);
std::shared_ptr<ThreadQueue> windowQueue(HWND window);

}  // namespace win32::detail
