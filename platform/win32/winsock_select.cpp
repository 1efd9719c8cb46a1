/*
 * Implements Winsock's select on poll(2), reading and rewriting Winsock fd_sets. select merges the
 * read, write and except sets into one SelectEntry per socket, builds a matching pollfd for each
 * entry, and polls until a requested condition appears or the deadline passes. It then rewrites
 * each given set to keep only its ready sockets and returns the sum of their counts. classify
 * turns poll's revents into Winsock's three conditions. For a socket with a connect in progress,
 * it also updates the shared socket table's record under the table's mutex.
 */
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/winsock.h"
#include "platform/win32/winsock_table.h"

// select on Winsock's fd_set, on poll(2).

namespace win32 {

using namespace socket_layer;

// ---- Blocking waits

void WSAFD_SET(SOCKET socket, fd_set* set) {
    // Adding a socket that is already present does nothing, so each socket appears once. Once the
    // array holds WSA_FD_SETSIZE sockets, further additions are dropped silently.
    if (WSAFD_ISSET(socket, set)) return;
    if (set->fd_count < WSA_FD_SETSIZE) set->fd_array[set->fd_count++] = socket;
}

bool WSAFD_ISSET(SOCKET socket, const fd_set* set) {
    // Clamps the stored count so a count above the array's size never makes the search read past
    // fd_array.
    const uint32_t count = std::min(set->fd_count, WSA_FD_SETSIZE);
    return std::find(set->fd_array, set->fd_array + count, socket) != set->fd_array + count;
}

namespace {

// The in* flags record which of the caller's sets named the socket; the is* flags record which of
// those conditions poll reported.
struct SelectEntry {
    SOCKET socket;
    bool inRead = false, inWrite = false, inExcept = false;
    bool isRead = false, isWrite = false, isExcept = false;
};

// What poll reported for one socket, in Winsock's terms. A connect in progress ends either writable
// (connected) or with an exception (failed); the layer's record follows the outcome.
void classify(SelectEntry& e, int fd, short revents) {
    const bool error = (revents & POLLERR) != 0;
    const bool hangUp = (revents & POLLHUP) != 0;
    bool connecting = false;
    {
        SocketTable& t = table();
        std::lock_guard lock(t.mutex);
        if (SocketRecord* s = t.findOpen(fd); s != nullptr && s->connecting) {
            connecting = true;
            // Only writability without POLLERR counts as a finished connect. The record then
            // leaves the connecting state, so later calls treat the socket as connected.
            if (!error && (revents & POLLOUT) != 0) {
                s->connecting = false;
                s->connected = true;
            }
        }
    }
    // A hang-up or error makes a socket readable, so the reader's next receive call sees the end
    // of the stream or the error.
    e.isRead = e.inRead && (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    if (connecting) {
        // For example, POLLOUT|POLLHUP is not a failure and gives writability, while POLLHUP alone
        // is a failure.
        const bool failed = error || (hangUp && (revents & POLLOUT) == 0);
        e.isWrite = e.inWrite && !failed && (revents & POLLOUT) != 0;
        e.isExcept = e.inExcept && failed;
    } else {
        e.isWrite = e.inWrite && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
        // For a socket that is not connecting, an exception means only urgent data (POLLPRI).
        e.isExcept = e.inExcept && (revents & POLLPRI) != 0;
    }
}

}  // namespace

int select(int /*nfds*/, fd_set* read, fd_set* write, fd_set* except, const timeval* timeout) {
    std::vector<SelectEntry> entries;
    // The member pointer chooses which in* flag to set. The linear search merges a socket named in
    // several sets into one entry, kept in order of first appearance. Entry i later matches
    // polls[i].
    auto gather = [&entries](fd_set* set, bool SelectEntry::*role) {
        if (set == nullptr) return;
        for (uint32_t i = 0; i < std::min(set->fd_count, WSA_FD_SETSIZE); ++i) {
            auto it = std::find_if(entries.begin(), entries.end(),
                                   [&](const SelectEntry& e) { return e.socket == set->fd_array[i]; });
            if (it == entries.end()) it = entries.insert(entries.end(), SelectEntry{set->fd_array[i]});
            (*it).*role = true;
        }
    };
    gather(read, &SelectEntry::inRead);
    gather(write, &SelectEntry::inWrite);
    gather(except, &SelectEntry::inExcept);
    // Fails with WSAEINVAL when every set is null or empty.
    if (entries.empty()) return failWith(WSAEINVAL);
    if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0)) return failWith(WSAEINVAL);

    std::vector<pollfd> polls;
    for (const SelectEntry& e : entries) {
        const int fd = toFd(e.socket);
        // One unknown socket fails the whole call before any wait.
        if (fd < 0) return failWith(WSAENOTSOCK);
        short events = 0;
        if (e.inRead) events |= POLLIN;
        if (e.inWrite) events |= POLLOUT;
        if (e.inExcept) {
            events |= POLLPRI;
            // A connect in progress ends with the socket writable, whether it failed or not.
            SocketTable& t = table();
            std::lock_guard lock(t.mutex);
            // The outcome of a connect shows as writability, so except interest alone also asks
            // for POLLOUT. classify then decides between success and failure.
            if (const SocketRecord* s = t.findOpen(fd); s != nullptr && s->connecting) events |= POLLOUT;
        }
        polls.push_back({fd, events, 0});
    }

    using Clock = std::chrono::steady_clock;
    const bool limited = timeout != nullptr;
    // A null timeout means no deadline: the poll below waits with -1.
    const Clock::time_point deadline = limited ? Clock::now() + std::chrono::seconds(timeout->tv_sec) +
                                                     std::chrono::microseconds(timeout->tv_usec)
                                               : Clock::time_point::max();
    int ready = 0;
    for (;;) {
        int waitMs = -1;
        if (limited) {
            // Rounds up so the wait never ends early; for example, 1.5 ms left gives 2 ms. A past
            // deadline gives 0, which makes the poll return at once.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, INT_MAX));
        }
        const int result = ::poll(polls.data(), polls.size(), waitMs);
        if (result < 0) {
            // An interrupted poll is retried with the remaining time computed again.
            if (errno == EINTR) continue;
            return failErrno(errno);
        }
        for (size_t i = 0; i < polls.size(); ++i) {
            // poll ignores negative descriptors, so an entry set to -1 here stays out of later
            // rounds.
            if (polls[i].fd < 0 || polls[i].revents == 0) continue;
            // POLLNVAL means the descriptor is no longer open.
            if ((polls[i].revents & POLLNVAL) != 0) return failWith(WSAENOTSOCK);
            SelectEntry& e = entries[i];
            classify(e, polls[i].fd, polls[i].revents);
            if (e.isRead || e.isWrite || e.isExcept) {
                ++ready;
            } else {
                // A condition this socket's sets do not ask for (a connected socket that hung up, watched
                // only for exceptions): it stays set, so stop polling the socket instead of spinning.
                polls[i].fd = -1;
            }
        }
        if (ready > 0 || (limited && Clock::now() >= deadline)) break;
        // When every socket is out of the poll, an unlimited wait could never end, so it fails. A
        // limited wait sleeps out the rest of its time and returns no sockets.
        if (std::all_of(polls.begin(), polls.end(), [](const pollfd& p) { return p.fd < 0; })) {
            if (!limited) return failWith(WSAEINVAL);
            std::this_thread::sleep_until(deadline);
            break;
        }
    }

    // Each set is rebuilt from the entries in their order. It keeps only sockets that this set
    // named and that showed this set's condition.
    auto keep = [&entries](fd_set* set, bool SelectEntry::*flag) {
        if (set == nullptr) return 0;
        fd_set kept{};
        for (const SelectEntry& e : entries)
            if (e.*flag && WSAFD_ISSET(e.socket, set)) kept.fd_array[kept.fd_count++] = e.socket;
        *set = kept;
        return static_cast<int>(kept.fd_count);
    };
    // A socket that is ready in two sets is counted twice.
    return keep(read, &SelectEntry::isRead) + keep(write, &SelectEntry::isWrite) +
           keep(except, &SelectEntry::isExcept);
}

}  // namespace win32
