#pragma once
// qWAVE (QOSCreateHandle, QOSAddSocketToFlow, QOSSetFlow, QOSRemoveSocketFromFlow, QOSCloseHandle) on Linux
// socket options.
//
// A flow marks the outgoing packets of its sockets: the DSCP of its traffic type, as Windows maps them
// (best effort 0, background 0x08, excellent effort and audio/video 0x28, voice and control 0x38), goes into
// the DS field (IP_TOS for IPv4, IPV6_TCLASS for IPv6; the low two ECN bits are kept as the socket had them)
// and the matching 802.1p priority (0, 2, 5, 5, 7, 7) into SO_PRIORITY. QOSSetFlow with
// QOSSetOutgoingDSCPValue puts an explicit DSCP (0..63) on every socket of the flow; QOSSetTrafficType
// changes the type and its marking. Removing a socket from its flow, removing the flow, or closing the handle
// puts back the values the socket had when it joined. Priorities above 6 need CAP_NET_ADMIN on Linux; without
// it the priority stays as it was (Windows, too, tags 802.1p only where it may) and the DSCP is still set.
// Handles are opaque values that are never reused; a stale one fails with ERROR_INVALID_HANDLE.
// Thread-safe. Every call answers a Windows BOOL (1, or 0 with the last error set; errors.h), so bindings
// keep that type.

#include <sys/socket.h>

#include <cstdint>

#include "platform/win32/handle.h"
#include "platform/win32/winsock.h"

namespace win32 {

struct QOS_VERSION {
    uint16_t MajorVersion;
    uint16_t MinorVersion;
};
using QOS_FLOWID = uint32_t;

enum QOS_TRAFFIC_TYPE : int32_t {
    QOSTrafficTypeBestEffort = 0,
    QOSTrafficTypeBackground = 1,
    QOSTrafficTypeExcellentEffort = 2,
    QOSTrafficTypeAudioVideo = 3,
    QOSTrafficTypeVoice = 4,
    QOSTrafficTypeControl = 5,
};

enum QOS_SET_FLOW : int32_t {
    QOSSetTrafficType = 0,
    QOSSetOutgoingRate = 1,
    QOSSetOutgoingDSCPValue = 2,
};

inline constexpr uint32_t QOS_NON_ADAPTIVE_FLOW = 0x00000002;

// The marking Windows gives each traffic type: the DSCP (6 bits) and the 802.1p priority.
uint8_t qosTrafficTypeDscp(int32_t trafficType);
uint8_t qosTrafficTypePriority(int32_t trafficType);

// Version 1.0 only (else ERROR_INVALID_PARAMETER).
int QOSCreateHandle(QOS_VERSION* version, HANDLE* handle);
// Ends every flow of the handle (their sockets get their earlier values back).
int QOSCloseHandle(HANDLE handle);
// `*flowId` 0 makes a new flow; a flow id adds the socket to that flow (non-adaptive flows only, as on
// Windows). A socket that is not connected needs a destination (ERROR_INVALID_PARAMETER otherwise).
// ERROR_INVALID_HANDLE for a bad QoS handle, WSAENOTSOCK for a bad socket, ERROR_NOT_FOUND for an unknown
// flow.
int QOSAddSocketToFlow(HANDLE handle, SOCKET socket, const sockaddr* destination, int32_t trafficType,
                       uint32_t flags, QOS_FLOWID* flowId);
// With a socket: that socket leaves the flow (the flow ends with its last socket). With 0 or INVALID_SOCKET:
// the whole flow ends. Flags must be 0.
int QOSRemoveSocketFromFlow(HANDLE handle, SOCKET socket, QOS_FLOWID flowId, uint32_t flags);
// QOSSetTrafficType (a QOS_TRAFFIC_TYPE) and QOSSetOutgoingDSCPValue (a 32-bit DSCP, 0..63); no rate
// control (QOSSetOutgoingRate answers ERROR_NOT_SUPPORTED). Synchronous only: `overlapped` must be null.
int QOSSetFlow(HANDLE handle, QOS_FLOWID flowId, int32_t operation, uint32_t size, const void* buffer,
               uint32_t flags, void* overlapped);

}  // namespace win32
