/*
 * Finds the mail exchangers of an address's domain. resolve builds one DNS MX query, sends it over
 * the inherited UDP port to the DNS server and, with a timeout, pumps events until an answer sets
 * the status. Incoming datagrams reach parseAnswer through onDataIn. parseAnswer checks the whole
 * answer with readName before it raises events through onResponse, then sets the preferred server
 * and the status. awaitingAnswer_, outstandingId_ and question_ tie a sent query to its answer;
 * nameMarks_ and markedOffsets_ are scratch state that parseAnswer prepares and readName uses.
 * MXObject puts the core behind the component property, method and event interface.
 */
#include "components/net/mx_component.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "components/net/mx_numbers.h"
#include "components/runtime/result_codes.h"
#include "platform/win32/clock.h"
#include "platform/win32/iphlp.h"
#include "platform/win32/registry.h"
#include "platform/win32/system_random.h"

namespace dorvane::components {
namespace {

// A DNS header: id, flags, then four 16-bit counts.
constexpr int32_t kHeaderLength = 12;
constexpr uint16_t kTypeMx = 15;
constexpr uint16_t kClassIn = 1;
// Index of GetNetworkParams in the module's table of IP helper entry points.
constexpr int kGetNetworkParamsSlot = 1;  // in kIpHelperNames
constexpr uint32_t kNetworkParamsBuffer = 1584;

const char* const kDNSServerKeys[] = {"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                                      "System\\CurrentControlSet\\Services\\VxD\\MSTCP"};

uint16_t read16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t read32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

const char* rcodeText(int32_t rcode) {
    switch (rcode) {
        case 1:
            return "Format error";
        case 2:
            return "Server failure";
        case 3:
            return "Name error";
        case 4:
            return "Not implemented";
        case 5:
            return "Refused";
    }
    return "Unknown Error";
}

uint32_t randomQueryId() {
    uint16_t value = 0;
    // Early in boot, while the kernel's pool is not ready, the tick count stands in rather than blocking.
    if (!win32::fillSystemRandom(&value, sizeof value, win32::RandomWait::never))
        value = uint16_t(win32::GetTickCount());
    // The mask keeps 15 bits, the range every later query id stays in.
    return value & 0x7FFFu;
}

// One registry value of a DNS server key: the text up to its first blank or comma, or "" when it is unset
// or too short to hold an address.
bool readServerValue(win32::HKEY key, const char* name, StringBuffer& out) {
    char buffer[201] = {};
    uint32_t type = 0;
    // One byte less than the buffer, so the terminator written below always has room.
    uint32_t size = 200;
    if (win32::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer), &size) != 0 ||
        size < 7)
        return false;
    // size is clamped because the written value may fill the whole 200 bytes.
    buffer[size < 200 ? size : 200] = 0;
    const size_t end = std::strcspn(buffer, " ,");
    buffer[end] = 0;
    return buffer[0] != 0 && out.assignString(buffer) == kOk;
}

}  // namespace

int32_t MxCore::initialise() noexcept {
    if (!UdpPort::initialise()) return 0;
    setRemotePort(53);
    queryId_ = randomQueryId();
    findDnsServer();
    return 1;
}

// The IP helper comes first; the registry keys follow in order, NameServer before DhcpNameServer
// within each. Whether the end is reached by trying every source or by an exception, no server is
// left set.
void MxCore::findDnsServer() noexcept {
    dnsServer_.clear();
    try {
        using GetNetworkParamsFn = decltype(&win32::GetNetworkParams);
        auto getNetworkParams =
            module_ ? reinterpret_cast<GetNetworkParamsFn>(module_->ipHelper[kGetNetworkParamsSlot])
                    : nullptr;
        if (getNetworkParams) {
            alignas(win32::FIXED_INFO) uint8_t buffer[kNetworkParamsBuffer];
            uint32_t size = sizeof buffer;
            auto* info = reinterpret_cast<win32::FIXED_INFO*>(buffer);
            if (getNetworkParams(info, &size) == 0) {
                const win32::IP_ADDR_STRING* server =
                    info->CurrentDnsServer ? info->CurrentDnsServer : &info->DnsServerList;
                // 16 copied bytes plus a zero, so the text is terminated even when the field is
                // full.
                char text[17] = {};
                std::memcpy(text, server->IpAddress.String, 16);
                if (text[0] && std::strcmp(text, "0.0.0.0") != 0) {
                    dnsServer_.assignString(text);
                    return;
                }
            }
        }
        for (const char* path : kDNSServerKeys) {
            win32::HKEY key = nullptr;
            if (win32::RegOpenKeyExA(win32::HKEY_LOCAL_MACHINE, path, 0, win32::KEY_QUERY_VALUE, &key) != 0)
                continue;
            const bool found = readServerValue(key, "NameServer", dnsServer_) ||
                               readServerValue(key, "DhcpNameServer", dnsServer_);
            win32::RegCloseKey(key);
            if (found) return;
        }
    } catch (...) {
    }
    dnsServer_.clear();
}

int32_t MxCore::adoptRemoteAddress(const char* text) noexcept {
    StringBuffer wanted;
    if (wanted.assignString(text) != kOk) return kOutOfMemory;
    if (const int32_t rc = setRemoteHost(wanted.data()); rc != 0) return rc;
    // dnsServer_ ends up holding the remote host text as setRemoteHost left it, not the text
    // passed in.
    return dnsServer_.assignString(remoteHostText());
}

int32_t MxCore::setDnsServer(const char* text) noexcept {
    clearError();
    // An equal value returns at once, so the host is not looked up a second time.
    if (!text || !*text || dnsServer_.equals(text)) return 0;
    return adoptRemoteAddress(text);
}

int32_t MxCore::expectAnswer(uint16_t id, const char* question) noexcept {
    outstandingId_ = id;
    awaitingAnswer_ = true;
    return question_.assignString(question);
}

int32_t MxCore::resolve(const char* address) noexcept {
    clearError();
    preferredServer_.clear();
    status_.clear();
    // A late answer to the previous query is ignored from here until expectAnswer arms the new
    // one.
    awaitingAnswer_ = false;
    if (queryAddress_.assignString(address) != kOk) return kOutOfMemory;
    // An empty address only deactivates the port; no query is sent.
    if (queryAddress_.isEmpty()) return setActive(false);
    if (dnsServer_.isEmpty()) {
        setErrorText("Could not determine DNS Server address. Please supply in DNSServer property.");
        return kMxNoDnsServer;
    }
    // The socket is pointed at the DNS server again whenever its remote host differs from the
    // server text.
    if (std::strcmp(dnsServer_.data(), remoteHostText()) != 0)
        if (const int32_t rc = adoptRemoteAddress(dnsServer_.data()); rc != 0) return rc;
    if (!isActive())
        if (const int32_t rc = setActive(true); rc != 0) return rc;

    // The domain follows the last at sign that is not the first character.
    const char* domain = queryAddress_.data();
    const int32_t at = queryAddress_.lastIndexOfChar('@', queryAddress_.length() - 1);
    if (at > 0) domain = queryAddress_.data() + at + 1;

    StringBuffer query;
    StringBuffer question;
    // Flags 0x01 0x00 set only recursion desired, and the question count is 1.
    const uint8_t header[kHeaderLength] = {
        uint8_t(queryId_ >> 8), uint8_t(queryId_), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    int32_t rc = query.append(header, kHeaderLength);
    bool questionOpen = true;  // an empty label ends the name for the server: the question stops there
    // Each dot-separated part becomes a length byte plus its text. "b.c" gives 1 'b' 1 'c'. "b..c"
    // sends an empty label after "b", so the question kept for matching is just "b".
    for (const char* part = domain; rc == kOk;) {
        const char* dot = std::strchr(part, '.');
        const size_t n = dot ? size_t(dot - part) : std::strlen(part);
        if (!dot && n == 0) break;  // a trailing dot (or an empty domain) adds no label
        const uint8_t length = uint8_t(n);
        rc = query.append(&length, 1);
        if (rc == kOk) rc = query.append(part, int32_t(n));
        if (n == 0) questionOpen = false;
        if (rc == kOk && questionOpen) {
            if (!question.isEmpty()) rc = question.append(".", 1);
            if (rc == kOk) rc = question.append(part, int32_t(n));
        }
        if (!dot) break;
        part = dot + 1;
    }
    // A zero length byte ends the name, followed by type MX (15) and class IN (1) as 16-bit
    // values.
    const uint8_t trailer[5] = {0, 0, kTypeMx, 0, kClassIn};
    if (rc == kOk) rc = query.append(trailer, 5);
    if (rc != kOk) return kOutOfMemory;

    const uint16_t sentId = uint16_t(queryId_);
    // The id wraps within 15 bits: after 0x7FFF comes 0.
    queryId_ = (queryId_ + 1) & 0x7FFF;
    if (expectAnswer(sentId, question.data()) != kOk) return kOutOfMemory;
    // A send that fails disarms the answer check, so no later datagram is taken as its answer.
    if (const int32_t sent = send(query.data(), query.length()); sent != 0) {
        awaitingAnswer_ = false;
        return sent;
    }
    if (timeoutMs_ == 0) return 0;  // the answer is handled by a later DoEvents
    startDeadline();
    for (;;) {
        // Each pass waits up to 50 ms. Any result other than 1 ends the wait and is reported as a
        // timeout or, when another thread interrupted, as an interruption.
        if (waitEvents(50, window_) != 1) {
            setErrorText(interruptFromAnyThreadDue() ? "Interrupted." : "Timeout.");
            return kInterrupted;
        }
        // parseAnswer, run from the events pumped above, sets status_ once the answer has been
        // handled.
        if (!status_.isEmpty()) return 0;
    }
}

// The pointer check below: a byte of 0xC0 followed by 0x0C jumps to offset 12, and end becomes the
// pointer's position plus 2.
int32_t MxCore::readName(const uint8_t* message, int32_t length, int32_t offset, StringBuffer& out) noexcept {
    out.clear();
    // A marks table sized for another message would index out of range, so it is refused.
    if (nameMarks_.length() != length) return -1;  // parseAnswer sets them up for this answer
    char* const marks = nameMarks_.data();
    int32_t position = offset;
    int32_t end = -1;  // where the name ends in place: after its zero byte or its first pointer
    int32_t result = -1;
    for (;;) {
        if (position < 0 || position >= length) break;
        if (marks[position]) {
            // Back at a pointer followed before: the name ends at it (only a pointer is ever marked, so the
            // name's end in place is known).
            result = end;
            break;
        }
        const uint8_t b = message[position];
        if (b == 0) {
            result = end < 0 ? position + 1 : end;
            break;
        }
        if (b >= 64) {
            if (position + 1 >= length) break;
            if (end < 0) end = position + 2;
            if (markedOffsets_.append(&position, int32_t(sizeof position)) != kOk) break;
            marks[position] = 1;
            position = read16(message + position) & 0x3FFF;
            continue;
        }
        // A label must fit in the message. With length 30 at position 25, a label byte of 5 would
        // need bytes 26 to 30 and is refused; 4 fits.
        if (b > length - position - 1) break;
        if (!out.isEmpty() && out.append(".", 1) != kOk) break;
        if (out.append(message + position + 1, b) != kOk) break;
        position += 1 + b;
    }
    // Only the marked bytes are cleared, so the next name of the same answer starts with a clean
    // table without refilling it.
    const int32_t marked = markedOffsets_.length() / int32_t(sizeof(int32_t));
    for (int32_t i = 0; i < marked; ++i) {
        int32_t at = 0;
        std::memcpy(&at, markedOffsets_.data() + i * int32_t(sizeof at), sizeof at);
        marks[at] = 0;
    }
    markedOffsets_.setLength(0);
    return result;
}

int32_t MxCore::onDataIn(const char* data, int32_t length, const char* source, int32_t port) noexcept {
    return parseAnswer(data, length, source, port);
}

int32_t MxCore::parseAnswer(const char* data, int32_t length, const char* source, int32_t port) noexcept {
    StringBuffer copy;
    if (copy.assign(data, length) != kOk)
        return onError(kOutOfMemory, "Out of memory while parsing response");
    // Fewer than 12 bytes cannot hold a header.
    if (length <= 11 || !awaitingAnswer_) return 0;
    if (port != remotePort() || !source || std::strcmp(source, remoteHostText()) != 0) return 0;
    const uint8_t* m = copy.bytes();
    nameMarks_.clear();
    if (nameMarks_.fill(length, 0) != kOk)
        return onError(kOutOfMemory, "Out of memory while parsing response");
    const uint16_t id = read16(m);
    // The id must be the outstanding one and the QR bit (0x80 of byte 2) must mark a response.
    if (id != outstandingId_ || !(m[2] & 0x80)) return 0;
    // The AA bit is passed on as 4, not 1.
    const int32_t authoritative = (m[2] & 0x04) ? 4 : 0;
    const int32_t rcode = m[3] & 0x0F;
    if (read16(m + 4) != 1) return 0;  // exactly the one question that was asked
    const int32_t answers = read16(m + 6);

    StringBuffer domain;
    int32_t offset = readName(m, length, kHeaderLength, domain);
    if (offset < 0 || offset > length - 4) return 0;
    // Besides the case-insensitive match, the lengths must agree: a name with a zero byte inside a
    // label could otherwise match a shorter question.
    if (read16(m + offset) != kTypeMx || read16(m + offset + 2) != kClassIn ||
        strcasecmp(domain.data(), question_.data()) != 0 || domain.length() != question_.length())
        return 0;
    offset += 4;

    StringBuffer name;
    if (rcode == 0 && answers > 0) {
        // Check the whole answer section before anything fires.
        for (int32_t i = 0, p = offset; i < answers; ++i) {
            p = readName(m, length, p, name);
            // Each record has 10 fixed bytes after its name: type, class, 32-bit TTL and data
            // length.
            if (p < 0 || p > length - 10) return 0;
            const int32_t dataLength = read16(m + p + 8);
            if (dataLength > length - p - 10) return 0;
            if (read16(m + p) == kTypeMx && read16(m + p + 2) == kClassIn) {
                // MX data holds a 16-bit preference and at least one byte of name.
                if (dataLength < 3) return 0;
                const int32_t end = readName(m, length, p + 12, name);
                // The exchanger's name must end inside the record's data.
                if (end < 0 || end > p + 10 + dataLength) return 0;
            }
            p += 10 + dataLength;
        }
        // From here the answer counts as received, so a repeated datagram is ignored. The second
        // pass relies on the first and does not check results again.
        awaitingAnswer_ = false;
        StringBuffer preferred;
        uint32_t lowest = 0xFFFF;  // strictly lower wins: the first of equal preferences stays
        for (int32_t i = 0, p = offset; i < answers; ++i) {
            p = readName(m, length, p, name);
            const uint16_t type = read16(m + p);
            const uint16_t klass = read16(m + p + 2);
            const uint32_t ttl = read32(m + p + 4);
            const int32_t dataLength = read16(m + p + 8);
            if (type == kTypeMx && klass == kClassIn) {
                const uint16_t preference = read16(m + p + 10);
                readName(m, length, p + 12, name);
                if (preference < lowest) {
                    lowest = preference;
                    if (preferred.copyFrom(name) != kOk) return kOutOfMemory;
                }
                // An event that returns non-zero stops the walk; the preferred server and status
                // then stay empty.
                if (const int32_t rc =
                        onResponse(id, domain.data(), name.data(), preference, ttl, 0, "OK", authoritative))
                    return rc;
            }
            p += 10 + dataLength;
        }
        if (preferredServer_.copyFrom(preferred) != kOk) return kOutOfMemory;
        return status_.assignString("OK");
    }
    awaitingAnswer_ = false;
    // A zero rcode with no answers becomes code 100; otherwise the rcode itself is the code.
    const int32_t code = rcode == 0 ? kMxNoMailServers : rcode;
    const char* text = rcode == 0 ? "No mail servers were found." : rcodeText(rcode);
    const int32_t result = onResponse(id, domain.data(), "", 0, 0, code, text, authoritative);
    // status_ is set even for a failure, which ends resolve's wait loop.
    status_.assignString(text);
    return result;
}

int32_t MxCore::onError(int32_t code, const char* text) noexcept {
    EventArg args[] = {EventArg::integer(code), EventArg::text(text)};
    return raiseEvent(MXNumbers::kEventError, args, 2);
}

int32_t MxCore::onResponse(int32_t requestId, const char* domain, const char* mailServer, int32_t preference,
                           uint32_t timeToLive, int32_t statusCode, const char* description,
                           int32_t authoritative) noexcept {
    EventArg args[] = {EventArg::integer(requestId),  EventArg::text(domain),
                       EventArg::text(mailServer),    EventArg::integer(preference),
                       EventArg::integer(timeToLive), EventArg::integer(statusCode),
                       EventArg::text(description),   EventArg::integer(authoritative)};
    return raiseEvent(MXNumbers::kEventResponse, args, 8);
}

// --- The component object
// --------------------------------------------------------------------------------------

namespace {

constexpr ComponentDescriptor kMxDescriptor = {ComponentKind::MX, kPlainEditionVersion, MXNumbers::kConfig,
                                               MXNumbers::kTimeout, MXNumbers::kInterruptFromAnyThread};

class MXObject final : public ComponentObject, private MXNumbers {
  public:
    MXObject(ComponentEventSink sink, void* user) noexcept
        : ComponentObject(kMxDescriptor, &core_, sink, user) {
        core_.setModule(&module(ComponentKind::MX));
    }

    int32_t initialise() noexcept {
        if (!core_.initialise()) return kOutOfMemory;
        if (const int32_t rc = attach(); rc != kOk) return rc;
        // Every new object starts with a 60-second timeout.
        return core_.setTimeout(60);
    }

  protected:
    int32_t getProperty(int32_t id, int32_t, PropertyValue& out) noexcept override {
        const auto text = [&out](const char* t) {
            out.kind = PropertyValue::Kind::Text;
            out.data = t;
            return 0;
        };
        switch (id) {
            case kDNSPort:
                out.number = core_.remotePort();
                return 0;
            case kDNSServer:
                return text(core_.dnsServer());
            case kIdle:
                out.number = core_.idle() ? 1 : 0;
                return 0;
            case kLocalHost:
                return text(core_.localHostName());
            case kPreferredServer:
                return text(core_.preferredServer());
            case kRequestId:
                out.number = core_.requestId();
                return 0;
            case kStatus:
                return text(core_.status());
            case kTimeout:
                out.number = core_.timeout();
                return 0;
        }
        return kUnknownId;
    }

    int32_t setProperty(int32_t id, int32_t, intptr_t value, int32_t) noexcept override {
        const auto* data = reinterpret_cast<const char*>(value);
        // Read-only and unknown ids change nothing, not even the last error.
        if (id != kDNSPort && id != kDNSServer && id != kLocalHost && id != kRequestId && id != kTimeout)
            return kUnknownId;
        core_.clearError();
        switch (id) {
            case kDNSPort:
                return core_.setRemotePort(int32_t(value));
            case kDNSServer:
                return core_.setDnsServer(data);
            case kLocalHost:
                // A null text is passed on as an empty one.
                return core_.setLocalHost(data ? data : "");
            case kRequestId:
                core_.setRequestId(int32_t(value));
                return 0;
            case kTimeout:
                return core_.setTimeout(int32_t(value));
        }
        return kUnknownId;
    }

    MethodShape methodShape(int32_t id) const noexcept override {
        if (id == kResolve) return {1u, -1};
        return {};
    }

    int32_t callMethod(int32_t id, int32_t count, intptr_t* params, int32_t*) noexcept override {
        switch (id) {
            case kDoEvents:
                core_.doEvents();
                return 0;
            case kInterrupt:
                core_.interrupt();
                return 0;
            case kResolve:
                // Resolve with no arguments resolves "", which only deactivates the port.
                return core_.resolve(count > 0 ? reinterpret_cast<const char*>(params[0]) : "");
        }
        // Unknown method ids do nothing and report 0.
        return 0;
    }

  private:
    MxCore core_;
};

}  // namespace

ComponentObject* createMXObject(ComponentEventSink sink, void* user) noexcept {
    return createInitialised<MXObject>(sink, user);
}

}  // namespace dorvane::components
