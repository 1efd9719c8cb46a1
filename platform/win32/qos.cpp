// qWAVE flows as DS-field and priority marks on the sockets; see qos.h.
#include "platform/win32/qos.h"

#include <netinet/in.h>
#include <netinet/ip.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace win32 {
namespace {

// The low two bits of the DS field, which mark leaves as the socket had them.
constexpr uint8_t kEcnMask = 0x03;

// A socket in a flow and the marks it had before it joined, so leaving puts them back.
struct Member {
    int fd = -1;
    int family = AF_INET;
    // savedTos and savedClass count only when hasTos and hasClass say the read worked; mark and
    // restore skip the option otherwise.
    int savedTos = 0;  // IP_TOS (IPv4, and the IPv4 side of a dual-stack IPv6 socket)
    bool hasTos = false;
    int savedClass = 0;  // IPV6_TCLASS
    bool hasClass = false;
    int savedPriority = 0;  // SO_PRIORITY
};

struct Flow {
    int32_t trafficType = QOSTrafficTypeBestEffort;
    int32_t dscp = -1;  // an explicit DSCP from QOSSetFlow, else -1 (the traffic type's)
    uint32_t flags = 0;
    std::vector<Member> members;
};

// One per QoS handle; flow ids come from nextFlow, which only counts up from 1, leaving 0 free
// because 0 asks QOSAddSocketToFlow for a new flow.
struct QosHandle {
    std::map<QOS_FLOWID, Flow> flows;
    QOS_FLOWID nextFlow = 1;
};

// gMutex guards gHandles, gNextHandle and every flow in them; each QOS call takes it before
// touching them.
std::mutex gMutex;
std::map<uintptr_t, std::unique_ptr<QosHandle>> gHandles;
uintptr_t gNextHandle = 0x51000;  // never reused

bool fail(uint32_t code) {
    SetLastError(code);
    return false;
}

QosHandle* find(HANDLE handle) {
    auto it = gHandles.find(reinterpret_cast<uintptr_t>(handle));
    return it == gHandles.end() ? nullptr : it->second.get();
}

// ok tells whether getsockopt worked; on failure the value is 0.
int intOption(int fd, int level, int name, bool& ok) {
    int value = 0;
    socklen_t length = sizeof value;
    ok = ::getsockopt(fd, level, name, &value, &length) == 0;
    return value;
}

// Errors are ignored, so one refused option does not stop the others from being set.
void setInt(int fd, int level, int name, int value) { ::setsockopt(fd, level, name, &value, sizeof value); }

// The DS field keeps the socket's ECN bits; only the DSCP part changes.
void mark(const Member& m, uint8_t dscp, uint8_t priority) {
    // For DSCP 0x28, ds is 0xA0; with a saved TOS of 0x01 the socket gets 0xA1.
    const int ds = dscp << 2;
    if (m.hasTos) setInt(m.fd, IPPROTO_IP, IP_TOS, ds | (m.savedTos & kEcnMask));
    if (m.hasClass) setInt(m.fd, IPPROTO_IPV6, IPV6_TCLASS, ds | (m.savedClass & kEcnMask));
    // Above 6 the kernel asks for CAP_NET_ADMIN; without it the priority stays (qos.h).
    setInt(m.fd, SOL_SOCKET, SO_PRIORITY, priority);
}

void restore(const Member& m) {
    if (m.hasTos) setInt(m.fd, IPPROTO_IP, IP_TOS, m.savedTos);
    if (m.hasClass) setInt(m.fd, IPPROTO_IPV6, IPV6_TCLASS, m.savedClass);
    setInt(m.fd, SOL_SOCKET, SO_PRIORITY, m.savedPriority);
}

// An explicit DSCP overrides the type's, but the priority always comes from the traffic type;
// every member is marked again, including those already marked.
void markFlow(const Flow& flow) {
    const uint8_t dscp = flow.dscp >= 0 ? uint8_t(flow.dscp) : qosTrafficTypeDscp(flow.trafficType);
    for (const Member& m : flow.members) mark(m, dscp, qosTrafficTypePriority(flow.trafficType));
}

// Leaves the flow in its map; callers erase it.
void endFlow(Flow& flow) {
    for (const Member& m : flow.members) restore(m);
    flow.members.clear();
}

// The traffic types run without gaps from BestEffort to Control, which also keeps the table
// lookups below in range.
bool validTrafficType(int32_t type) {
    return type >= QOSTrafficTypeBestEffort && type <= QOSTrafficTypeControl;
}

}  // namespace

// Indexed by the traffic type once validTrafficType has bounded it; an invalid type gets 0.
uint8_t qosTrafficTypeDscp(int32_t trafficType) {
    static constexpr uint8_t kDscp[] = {0x00, 0x08, 0x28, 0x28, 0x38, 0x38};
    return validTrafficType(trafficType) ? kDscp[trafficType] : 0;
}

uint8_t qosTrafficTypePriority(int32_t trafficType) {
    static constexpr uint8_t kPriority[] = {0, 2, 5, 5, 7, 7};
    return validTrafficType(trafficType) ? kPriority[trafficType] : 0;
}

int QOSCreateHandle(QOS_VERSION* version, HANDLE* handle) {
    if (version == nullptr || handle == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (version->MajorVersion != 1 || version->MinorVersion != 0) return fail(ERROR_INVALID_PARAMETER);
    std::lock_guard<std::mutex> lock(gMutex);
    // Pre-incremented, so the first handle is one above the starting value.
    const uintptr_t id = ++gNextHandle;
    gHandles.emplace(id, std::make_unique<QosHandle>());
    *handle = reinterpret_cast<HANDLE>(id);
    return true;
}

int QOSCloseHandle(HANDLE handle) {
    std::lock_guard<std::mutex> lock(gMutex);
    auto it = gHandles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == gHandles.end()) return fail(ERROR_INVALID_HANDLE);
    // Every socket of every flow gets its saved marks back before the handle's flows are
    // destroyed.
    for (auto& entry : it->second->flows) endFlow(entry.second);
    gHandles.erase(it);
    return true;
}

int QOSAddSocketToFlow(HANDLE handle, SOCKET socket, const sockaddr* destination, int32_t trafficType,
                       uint32_t flags, QOS_FLOWID* flowId) {
    std::lock_guard<std::mutex> lock(gMutex);
    QosHandle* qos = find(handle);
    if (qos == nullptr) return fail(ERROR_INVALID_HANDLE);
    // Checks run in order: handle, then arguments, then socket, so a bad handle is reported before
    // anything else.
    if (flowId == nullptr || !validTrafficType(trafficType) || (flags & ~QOS_NON_ADAPTIVE_FLOW) != 0)
        return fail(ERROR_INVALID_PARAMETER);
    // Values above INT32_MAX cannot be a descriptor, so they are refused before the cast to int.
    if (socket == INVALID_SOCKET || socket > SOCKET(INT32_MAX)) return fail(WSAENOTSOCK);
    Member member;
    member.fd = int(socket);
    bool ok = false;
    const int type = intOption(member.fd, SOL_SOCKET, SO_TYPE, ok);
    if (!ok) return fail(WSAENOTSOCK);
    // Only datagram and stream sockets of IPv4 or IPv6 can be marked.
    if (type != SOCK_DGRAM && type != SOCK_STREAM) return fail(ERROR_NOT_SUPPORTED);
    member.family = intOption(member.fd, SOL_SOCKET, SO_DOMAIN, ok);
    if (!ok || (member.family != AF_INET && member.family != AF_INET6)) return fail(ERROR_NOT_SUPPORTED);
    // Without a destination the socket must already have a peer; a given destination is only
    // checked for its family and is not stored.
    if (destination == nullptr) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(member.fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            return fail(ERROR_INVALID_PARAMETER);  // an unconnected socket must name its destination
    } else if (destination->sa_family != AF_INET && destination->sa_family != AF_INET6) {
        return fail(ERROR_INVALID_PARAMETER);
    }
    // Searches every flow of this handle, so a socket already in any of them is refused.
    for (const auto& entry : qos->flows)
        for (const Member& m : entry.second.members)
            if (m.fd == member.fd) return fail(ERROR_INVALID_PARAMETER);  // one flow per socket

    // The current values are saved before any marking so restore can put them back; IPV6_TCLASS is
    // read only for IPv6 sockets.
    member.savedTos = intOption(member.fd, IPPROTO_IP, IP_TOS, member.hasTos);
    if (member.family == AF_INET6)
        member.savedClass = intOption(member.fd, IPPROTO_IPV6, IPV6_TCLASS, member.hasClass);
    member.savedPriority = intOption(member.fd, SOL_SOCKET, SO_PRIORITY, ok);

    Flow* flow = nullptr;
    QOS_FLOWID id = *flowId;
    // A new flow takes its type and flags from this call; joining an existing flow keeps that
    // flow's type, and the traffic type passed here is only validated.
    if (id == 0) {
        id = qos->nextFlow++;
        flow = &qos->flows[id];
        flow->trafficType = trafficType;
        flow->flags = flags;
    } else {
        auto it = qos->flows.find(id);
        if (it == qos->flows.end()) return fail(ERROR_NOT_FOUND);
        flow = &it->second;
        // Only non-adaptive flows take more than one socket.
        if (!(flow->flags & QOS_NON_ADAPTIVE_FLOW) || !(flags & QOS_NON_ADAPTIVE_FLOW))
            return fail(ERROR_INVALID_PARAMETER);
    }
    flow->members.push_back(member);
    markFlow(*flow);
    *flowId = id;
    return true;
}

int QOSRemoveSocketFromFlow(HANDLE handle, SOCKET socket, QOS_FLOWID flowId, uint32_t flags) {
    std::lock_guard<std::mutex> lock(gMutex);
    QosHandle* qos = find(handle);
    if (qos == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (flags != 0) return fail(ERROR_INVALID_PARAMETER);
    auto it = qos->flows.find(flowId);
    if (it == qos->flows.end()) return fail(ERROR_NOT_FOUND);
    Flow& flow = it->second;
    // 0 or INVALID_SOCKET ends the whole flow; otherwise the member is found by its descriptor.
    if (socket == 0 || socket == INVALID_SOCKET) {
        endFlow(flow);
    } else {
        auto member = flow.members.begin();
        while (member != flow.members.end() && SOCKET(member->fd) != socket) ++member;
        if (member == flow.members.end()) return fail(ERROR_NOT_FOUND);
        restore(*member);
        flow.members.erase(member);
    }
    // it is still valid here because endFlow and the erase above change only the member list, not
    // the map.
    if (flow.members.empty()) qos->flows.erase(it);
    return true;
}

int QOSSetFlow(HANDLE handle, QOS_FLOWID flowId, int32_t operation, uint32_t size, const void* buffer,
               uint32_t flags, void* overlapped) {
    std::lock_guard<std::mutex> lock(gMutex);
    QosHandle* qos = find(handle);
    if (qos == nullptr) return fail(ERROR_INVALID_HANDLE);
    auto it = qos->flows.find(flowId);
    // An unknown flow gives ERROR_INVALID_PARAMETER here, unlike ERROR_NOT_FOUND in
    // QOSRemoveSocketFromFlow.
    if (it == qos->flows.end()) return fail(ERROR_INVALID_PARAMETER);
    if (flags != 0 || overlapped != nullptr || buffer == nullptr) return fail(ERROR_INVALID_PARAMETER);
    Flow& flow = it->second;
    switch (operation) {
        case QOSSetTrafficType: {
            int32_t type = 0;
            if (size != sizeof type) return fail(ERROR_INVALID_PARAMETER);
            std::memcpy(&type, buffer, sizeof type);
            if (!validTrafficType(type)) return fail(ERROR_INVALID_PARAMETER);
            flow.trafficType = type;
            flow.dscp = -1;  // the newer request decides the marking
            break;
        }
        // For a DSCP of 46 the DS field becomes 184 plus the socket's ECN bits; the explicit value
        // stays until the next QOSSetTrafficType.
        case QOSSetOutgoingDSCPValue: {
            uint32_t dscp = 0;
            if (size != sizeof dscp) return fail(ERROR_INVALID_PARAMETER);
            std::memcpy(&dscp, buffer, sizeof dscp);
            if (dscp > 63) return fail(ERROR_INVALID_PARAMETER);
            flow.dscp = int32_t(dscp);
            break;
        }
        // Rejected only after the flow and arguments were checked; nothing is changed.
        case QOSSetOutgoingRate:
            return fail(ERROR_NOT_SUPPORTED);
        default:
            return fail(ERROR_INVALID_PARAMETER);
    }
    // Each successful change is applied at once to every member of the flow.
    markFlow(flow);
    return true;
}

}  // namespace win32
