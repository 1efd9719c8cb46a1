// Load test of the TCP server component (not part of the unit suite): 5000 clients connect, each sends 10
// chunks and waits for each reply, then 20000 connect/disconnect cycles. The daemon runs on its own thread
// as the collector's listeners drive it (DoEvents in a loop); the clients spread over 127.0.0.2-9 so closed
// connections do not exhaust ports. Beside it, the same workload against a bare epoll server (the
// reference), in the same benchmark: each of the three iterations runs both once, in turns, and the counters
// give the medians of each and the ratios (bench/side_by_side.h). After each of the daemon's runs: the
// connection count is 0 and a new client takes slot 1; after all, the open file count is back to its start.
// Figures: connections per second, chunks per second, connect/disconnect cycles per second, memory per held
// connection (the process's resident growth: the reference keeps its connections in the kernel, so its figure
// is near 0 and the table gives no ratio for it).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/side_by_side.h"
#include "components/api/ipdaemon.h"

namespace {

using dorvane::velmora::bench::Figures;
using dorvane::velmora::bench::SideBySide;

constexpr int kClients = 5000;
constexpr int kChunks = 10;
constexpr int kCycles = 20000;
constexpr int kCycleBatch = 500;

int openFiles() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

long residentBytes() {
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

void raiseFileLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

int connectClient(int port, int i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(0x7F000002 + uint32_t(i % 8));  // 127.0.0.2 .. 127.0.0.9
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(uint16_t(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool readReply(int fd) {
    char buffer[64];
    return ::recv(fd, buffer, sizeof buffer, 0) > 0;
}

// The component under load: answers every chunk with "ok\n".
class LoadDaemon : public dorvane::components::api::IPDaemon {
  public:
    std::atomic<int> connected{0};
    std::atomic<int> open{0};
    std::atomic<int> lowestNewId{0};
    int32_t FireConnected(dorvane::components::api::IPDaemonConnectedEventParams* e) override {
        ++connected;
        ++open;
        lowestNewId = e->ConnectionId;
        return 0;
    }
    int32_t FireDataIn(dorvane::components::api::IPDaemonDataInEventParams* e) override {
        sendBytes(e->ConnectionId, "ok\n", 3);
        return 0;
    }
    int32_t FireDisconnected(dorvane::components::api::IPDaemonDisconnectedEventParams*) override {
        --open;
        return 0;
    }
};

struct Timings {
    double connectSeconds = 0;
    double chunkSeconds = 0;
    double cycleSeconds = 0;
    long bytesPerConnection = 0;
};

template <typename Server>
Timings runWorkload(Server& server, int port) {
    Timings f;
    using clock = std::chrono::steady_clock;
    const long rssBefore = residentBytes();
    std::vector<int> clients;
    auto start = clock::now();
    for (int i = 0; i < kClients; ++i) {
        const int fd = connectClient(port, i);
        if (fd < 0) throw std::runtime_error("connect failed");
        clients.push_back(fd);
    }
    server.waitOpen(kClients);
    f.connectSeconds = std::chrono::duration<double>(clock::now() - start).count();
    f.bytesPerConnection = (residentBytes() - rssBefore) / kClients;
    start = clock::now();
    for (int round = 0; round < kChunks; ++round) {
        for (int fd : clients) ::send(fd, "chunk-of-agent-data\n", 20, MSG_NOSIGNAL);
        for (int fd : clients)
            if (!readReply(fd)) throw std::runtime_error("no reply");
    }
    f.chunkSeconds = std::chrono::duration<double>(clock::now() - start).count();
    for (int fd : clients) ::close(fd);
    server.waitOpen(0);
    start = clock::now();
    for (int done = 0; done < kCycles; done += kCycleBatch) {
        std::vector<int> batch;
        for (int i = 0; i < kCycleBatch; ++i) batch.push_back(connectClient(port, done + i));
        for (int fd : batch)
            if (fd >= 0) ::close(fd);
        server.waitOpen(0);
    }
    f.cycleSeconds = std::chrono::duration<double>(clock::now() - start).count();
    return f;
}

Figures figuresOf(const Timings& t) {
    return {{"connections_per_s", kClients / t.connectSeconds},
            {"chunks_per_s", double(kClients) * kChunks / t.chunkSeconds},
            {"cycles_per_s", kCycles / t.cycleSeconds},
            {"bytes_per_connection", double(t.bytesPerConnection)}};
}

// The daemon on its own thread, as a listener thread drives it.
struct DaemonServer {
    std::atomic<bool> stop{false};
    std::atomic<int> port{0};
    std::atomic<int> slotAfter{0};
    std::atomic<int> countAfter{-1};
    LoadDaemon* daemon = nullptr;
    std::thread thread;
    std::atomic<bool> probe{false};

    void start() {
        thread = std::thread([this] {
            LoadDaemon d;
            daemon = &d;
            d.config("MaxConnections=6000");
            d.setListening(true);
            port = d.localPort();
            while (!stop) {
                d.doEvents();
                if (probe) countAfter = d.connectionCount();
            }
            slotAfter = d.lowestNewId.load();
            d.shutdown();
        });
        while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void waitOpen(int n) {
        while (true) {
            if (n > 0 ? daemon->connected.load() >= n && daemon->open.load() >= n : daemon->open.load() == 0)
                return;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
};

// One run of the daemon's side; after it, a new client must take slot 1 and no connection may be left.
Figures runDaemon(benchmark::State& state) {
    DaemonServer server;
    server.start();
    const Timings t = runWorkload(server, server.port);
    server.daemon->connected = 0;
    const int last = connectClient(server.port, 0);
    server.waitOpen(1);
    const int slot = server.daemon->lowestNewId;
    ::close(last);
    server.waitOpen(0);
    server.probe = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int count = server.countAfter;
    server.stop = true;
    server.thread.join();
    if (slot != 1 || count != 0) {
        state.SkipWithError(("after the load: new client in slot " + std::to_string(slot) + ", " +
                             std::to_string(count) + " connections left")
                                .c_str());
        return {};
    }
    return figuresOf(t);
}

// Reference: a bare level-triggered epoll server doing the same (accept, answer each read with "ok\n").
struct EpollServer {
    std::atomic<bool> stop{false};
    std::atomic<int> port{0};
    std::atomic<int> open{0};
    std::thread thread;

    void start() {
        thread = std::thread([this] {
            const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
            ::listen(listener, SOMAXCONN);
            socklen_t n = sizeof a;
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n);
            const int ep = epoll_create1(EPOLL_CLOEXEC);
            epoll_event ev{EPOLLIN, {.fd = listener}};
            epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
            port = ntohs(a.sin_port);
            epoll_event events[256];
            char buffer[4096];
            while (!stop) {
                const int k = epoll_wait(ep, events, 256, 20);
                for (int i = 0; i < k; ++i) {
                    const int fd = events[i].data.fd;
                    if (fd == listener) {
                        int c;
                        while ((c = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >=
                               0) {
                            epoll_event ce{EPOLLIN, {.fd = c}};
                            epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
                            ++open;
                        }
                        continue;
                    }
                    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                    if (got > 0) {
                        ::send(fd, "ok\n", 3, MSG_NOSIGNAL);
                    } else if (got == 0 || errno != EAGAIN) {
                        ::close(fd);
                        --open;
                    }
                }
            }
            ::close(ep);
            ::close(listener);
        });
        while (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void waitOpen(int n) {
        while (n > 0 ? open.load() < n : open.load() != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

Figures runEpoll() {
    EpollServer server;
    server.start();
    const Timings t = runWorkload(server, server.port);
    server.stop = true;
    server.thread.join();
    return figuresOf(t);
}

void BM_IPDaemonLoad(benchmark::State& state) {
    raiseFileLimit();
    _Quillnet_IPDaemon_StaticInit(nullptr);
    const int filesBefore = openFiles();
    SideBySide::run(
        state, "IPDaemonLoad (reference: epoll)", [&] { return runDaemon(state); }, runEpoll);
    state.counters["open_files_delta"] = openFiles() - filesBefore;
    _Quillnet_IPDaemon_StaticDestroy();
}
BENCHMARK(BM_IPDaemonLoad)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return SideBySide::main(argc, argv); }
