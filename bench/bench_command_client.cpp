// Throughput of CommandClient::sendBytes (no rate limit) into a loopback sink that reads and discards, beside
// the reference: a plain blocking send() loop on the same kind of connection to the same sink, in the same
// run. Both send 1 MiB blocks; the figure is bytes per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "components/mail/command_client.h"
#include "components/runtime/module.h"

namespace {

using dorvane::components::CommandClient;
using dorvane::components::ComponentKind;

// Each timed iteration of either benchmark sends one block of this size, so bytes per second is
// iterations times 1 MiB over the elapsed time.
constexpr size_t kBlock = 1 << 20;

// Accepts connections on 127.0.0.1 and reads each to its end on a thread of its own, keeping nothing.
class Sink {
  public:
    // The address is value-initialised, so the port is 0 and bind lets the kernel choose a free
    // loopback port; getsockname then reads back the one chosen, which port() hands to the
    // clients.
    Sink() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        // The acceptor gives each accepted connection its own reader thread and stops only when
        // accept4 fails, which the destructor brings about.
        acceptor_ = std::thread([this] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                readers_.emplace_back([c] {
                    std::vector<char> buffer(256 << 10);
                    // Reads until the peer closes (recv returns 0) or an error, discarding the
                    // bytes.
                    while (::recv(c, buffer.data(), buffer.size(), 0) > 0) {
                    }
                    ::close(c);
                });
            }
        });
    }
    // Shutting the listening socket down makes the blocked accept4 fail so the acceptor returns;
    // it is joined first because it is the only thread that appends to readers_. Each reader ends
    // only when its peer closes.
    ~Sink() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        acceptor_.join();
        for (auto& r : readers_) r.join();
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> readers_;
};

class BenchClient : public CommandClient {
  protected:
    int32_t onError(int32_t, const char*) noexcept override { return 0; }
    int32_t onReadyToSend() noexcept override { return 0; }
    int32_t onStatus(const char*, int32_t) noexcept override { return 0; }
};

void BM_CommandClientSendBytes(benchmark::State& state) {
    // The module is initialised before the client uses it and destroyed only after the inner block
    // ends, when client and sink are already gone.
    auto& module = dorvane::components::module(ComponentKind::HTMLMailerS);
    dorvane::components::staticInit(module, nullptr);
    {
        // Declared before the client, the sink is destroyed after it, so its readers are joined
        // once the client's side has gone.
        Sink sink;
        BenchClient client;
        client.setModule(&module);
        client.initialize();
        client.setTimeout(60);
        client.setRemoteHost("127.0.0.1");
        client.setRemotePort(sink.port());
        if (client.connectAndWait() != 0) {
            state.SkipWithError(client.lastErrorText());
        } else {
            const std::string block(kBlock, 'm');
            for (auto _ : state) {
                if (client.sendBytes(block.data(), int32_t(block.size()), false, false) != 0) {
                    state.SkipWithError(client.lastErrorText());
                    break;
                }
            }
            state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
            // Reports the client's queueHighWater() as a counter beside the throughput.
            state.counters["queue_high_water"] = double(client.queueHighWater());
            client.close(0);
        }
    }
    dorvane::components::staticDestroy(module);
}
BENCHMARK(BM_CommandClientSendBytes)->UseRealTime();

void BM_PlainBlockingSend(benchmark::State& state) {
    Sink sink;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(sink.port()));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        state.SkipWithError("connect failed");
        ::close(fd);
        return;
    }
    const std::string block(kBlock, 'p');
    for (auto _ : state) {
        size_t done = 0;
        while (done < block.size()) {
            // MSG_NOSIGNAL turns a closed peer into an error return rather than SIGPIPE; a partial
            // send resumes at done until the whole block is out.
            const ssize_t n = ::send(fd, block.data() + done, block.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += size_t(n);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBlock));
    ::close(fd);
}
BENCHMARK(BM_PlainBlockingSend)->UseRealTime();

}  // namespace
