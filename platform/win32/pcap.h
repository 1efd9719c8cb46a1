#pragma once
// The packet-capture calls of the raw-frame sender in their remote-capable form (pcap_findalldevs_ex,
// pcap_open, pcap_sendpacket, pcap_close, pcap_freealldevs) on libpcap.
//
// Only local devices exist here: pcap_findalldevs_ex takes the source "rpcap://" (or an empty one) and lists
// libpcap's devices with their names as "rpcap://" followed by the interface name; pcap_open accepts such a
// name, or a bare interface name, and opens the interface live (flag 1: promiscuous). Sending needs
// CAP_NET_RAW: without it pcap_open fails with libpcap's text. Remote sources ("rpcap://host/...") and
// authentication are not offered. Error texts go to the caller's buffer of kPcapErrorBufferSize (256) bytes.
// Thread-safe as libpcap is (one handle per thread).

#include <cstdint>

namespace win32 {

inline constexpr int kPcapErrorBufferSize = 256;
inline constexpr int kPcapOpenPromiscuous = 1;

// The device record as the callers read it; the list and its texts are this layer's.
struct pcap_if_t {
    pcap_if_t* next;
    char* name;
    char* description;
    void* addresses;  // not filled
    uint32_t flags;   // libpcap's PCAP_IF_* flags
};

int pcap_findalldevs_ex(const char* source, void* auth, pcap_if_t** devices, char* errorText);
void pcap_freealldevs(pcap_if_t* devices);
// An opaque handle for the two calls below; null with the text on failure.
void* pcap_open(const char* source, int snapLength, int flags, int readTimeoutMillis, void* auth,
                char* errorText);
// 0 when the whole frame was sent, else -1.
int pcap_sendpacket(void* handle, const uint8_t* frame, int length);
void pcap_close(void* handle);

}  // namespace win32
