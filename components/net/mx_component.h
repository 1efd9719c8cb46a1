#pragma once
// The MX component: finds the mail exchangers of an e-mail address's domain with one DNS query of type MX
// over UDP (MxCore on UdpPort) and reports each exchanger of the answer as an MXResponse event, with a status
// text and the most preferred server. The DNS server is found at creation (the IP helper's network
// parameters, then the registry values NameServer and DhcpNameServer) unless the host sets DNSServer.
//
// Answers are trusted only as far as they prove themselves: a datagram counts as the answer only when it
// comes from DNSServer:DNSPort, carries the id of the outstanding query, has the QR bit set and repeats the
// question (name without case, type MX, class IN), and only once per query. Every name, label, pointer and
// record header is checked against the datagram before any event fires; an answer with one that runs past
// the datagram is ignored like a short one, and the query goes on waiting. A name that comes back to a
// compression pointer it followed before ends there (the answer is reported with the name read so far); a
// name has no length bound of its own: it reads each part of the datagram at most twice. The first query
// id comes from the system's random source; each query advances it by one (15 bits).
//
// The property, method and event numbers are in mx_numbers.h. One thread, like every component core; never
// throws.

#include <cstdint>

#include "components/net/udp_port.h"
#include "components/runtime/component_object.h"
#include "components/runtime/string_buffer.h"

namespace dorvane::components {

inline constexpr int32_t kMxNoDnsServer = 290;
inline constexpr int32_t kMxNoMailServers = 100;

class MxCore : public UdpPort {
  public:
    // UdpPort's initialisation, DNSPort 53, a random first query id and the DNS server of the machine.
    // 1, or 0 when the port cannot be made.
    int32_t initialise() noexcept;

    // Sends the query for the address's domain and, with a non-zero Timeout, waits for its answer in 50 ms
    // wait passes: 0 once Status is set, 290 without a DNS server, 301 "Timeout." ("Interrupted." when
    // another thread interrupted the object), or a UDP/Winsock code. An empty address closes the socket.
    int32_t resolve(const char* address) noexcept;
    // One datagram from `source`:`port`: the answer of the outstanding query fires its events and sets
    // Status; anything else is ignored. The result of an event that ended the walk, else 0.
    int32_t parseAnswer(const char* data, int32_t length, const char* source, int32_t port) noexcept;
    // The name at `offset` of the message into `out` (labels joined by dots): the offset just after the name
    // where it starts (after its zero byte, or after its first compression pointer), or -1 when a label or
    // a pointer leaves the message. A byte of 64 or more starts a pointer (its low 14 bits with the next
    // byte); a pointer reached a second time ends the name. The pointers followed are marked, one byte per
    // message byte, which parseAnswer sets up for each answer; the marks are clear again when the name is
    // read.
    int32_t readName(const uint8_t* message, int32_t length, int32_t offset, StringBuffer& out) noexcept;

    // Answers are matched against this query (Resolve sets it; the fuzz target sets it directly).
    int32_t expectAnswer(uint16_t id, const char* question) noexcept;

    const char* dnsServer() const noexcept { return dnsServer_.data(); }
    // Empty or equal: nothing changes. Otherwise resolved once and kept as a dotted address.
    int32_t setDnsServer(const char* text) noexcept;
    const char* preferredServer() const noexcept { return preferredServer_.data(); }
    const char* status() const noexcept { return status_.data(); }
    int32_t requestId() const noexcept { return int32_t(queryId_); }
    void setRequestId(int32_t id) noexcept { queryId_ = uint32_t(id) & 0x7FFF; }
    bool idle() const noexcept { return !isActive() || !status_.isEmpty(); }

  protected:
    int32_t onDataIn(const char* data, int32_t length, const char* source, int32_t port) noexcept override;
    int32_t onError(int32_t code, const char* text) noexcept override;
    int32_t onReadyToSend() noexcept override { return 0; }
    virtual int32_t onResponse(int32_t requestId, const char* domain, const char* mailServer,
                               int32_t preference, uint32_t timeToLive, int32_t statusCode,
                               const char* description, int32_t authoritative) noexcept;

  private:
    void findDnsServer() noexcept;
    int32_t adoptRemoteAddress(const char* text) noexcept;

    StringBuffer queryAddress_;
    StringBuffer preferredServer_;
    uint32_t queryId_ = 0;
    StringBuffer dnsServer_;
    StringBuffer status_;
    bool awaitingAnswer_ = false;
    uint16_t outstandingId_ = 0;
    StringBuffer question_;       // the name asked, as the server repeats it
    StringBuffer nameMarks_;      // one byte per byte of the answer being read: a pointer followed
    StringBuffer markedOffsets_;  // the offsets marked while one name is read (int32_t each)
};

// A new MX object (Timeout 60 s); null when memory runs out.
ComponentObject* createMXObject(ComponentEventSink sink, void* user) noexcept;

}  // namespace dorvane::components
