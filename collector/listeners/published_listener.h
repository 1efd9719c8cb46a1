#pragma once
// A listener as other threads may read it. The listener thread publishes its listener here while it serves
// and clears the slot before it destroys it; a reader takes a shared reference under the slot's lock, so a
// listener it is reading is kept alive until the reader lets go, whatever its thread does meanwhile.
// The process has one slot per listener kind (publishedPlainListener, publishedSslListener): the listener
// threads publish there, the health check reads there.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dorvane::velmora::collector {

// One registered connection of a listener, as its connection listing gives it.
struct ConnectionInfo {
    std::string remoteAddress;
    std::string hostName;
    std::string detail;
    uint16_t remotePort = 0;
    int64_t secondsSinceData = 0;
    bool recent = false;
};

class ConnectionLister {
  public:
    virtual ~ConnectionLister() = default;
    // The listener's registered connections, taken under its own lock.
    virtual std::vector<ConnectionInfo> listConnections() = 0;
};

class PublishedListener {
  public:
    void publish(std::shared_ptr<ConnectionLister> listener) {
        std::lock_guard<std::mutex> guard(lock_);
        listener_ = std::move(listener);
    }
    void clear() { publish(nullptr); }
    std::shared_ptr<ConnectionLister> get() {
        std::lock_guard<std::mutex> guard(lock_);
        return listener_;
    }

  private:
    std::mutex lock_;
    std::shared_ptr<ConnectionLister> listener_;
};

// The process-wide slots of the clear-text and the TLS listener; empty while no such listener serves.
PublishedListener& publishedPlainListener();
PublishedListener& publishedSslListener();

}  // namespace dorvane::velmora::collector
