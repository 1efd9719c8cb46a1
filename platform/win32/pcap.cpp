// Local packet capture through libpcap in the remote-capable call forms; see pcap.h.
#include "platform/win32/pcap.h"

#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace win32 {
namespace {

constexpr char kPrefix[] = "rpcap://";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;

// Writes at most kPcapErrorBufferSize bytes including the NUL, cutting longer texts; a null buffer
// gets no text.
void setError(char* errorText, const char* text) {
    if (errorText != nullptr) std::snprintf(errorText, kPcapErrorBufferSize, "%s", text);
}

// Allocated with new[], so these texts are freed by this file's pcap_freealldevs, not by
// libpcap's.
char* copyText(const std::string& text) {
    char* out = new char[text.size() + 1];
    std::memcpy(out, text.c_str(), text.size() + 1);
    return out;
}

// A device name without the local source prefix; null for a remote source.
const char* localName(const char* source) {
    if (std::strncmp(source, kPrefix, kPrefixLength) != 0) return source;
    const char* name = source + kPrefixLength;
    return std::strchr(name, '/') == nullptr ? name : nullptr;
}

}  // namespace

int pcap_findalldevs_ex(const char* source, void* auth, pcap_if_t** devices, char* errorText) {
    if (devices == nullptr) {
        setError(errorText, "No list to fill.");
        return -1;
    }
    *devices = nullptr;
    if (source == nullptr || auth != nullptr || (*source != 0 && std::strcmp(source, kPrefix) != 0)) {
        setError(errorText, "Only local devices (\"rpcap://\") can be listed.");
        return -1;
    }
    ::pcap_if_t* found = nullptr;
    char buffer[kPcapErrorBufferSize] = {};
    if (::pcap_findalldevs(&found, buffer) != 0) {
        setError(errorText, buffer);
        return -1;
    }
    // tail always points at the next field to fill, so the copies keep libpcap's order; libpcap's
    // own list is released once everything is copied.
    pcap_if_t** tail = devices;
    for (const ::pcap_if_t* d = found; d != nullptr; d = d->next) {
        // Value-initialised, so next and addresses start null.
        auto* device = new pcap_if_t{};
        device->name = copyText(std::string(kPrefix) + d->name);
        device->description = copyText(d->description != nullptr ? d->description : d->name);
        device->flags = d->flags;
        *tail = device;
        tail = &device->next;
    }
    ::pcap_freealldevs(found);
    return 0;
}

void pcap_freealldevs(pcap_if_t* devices) {
    while (devices != nullptr) {
        pcap_if_t* next = devices->next;
        delete[] devices->name;
        delete[] devices->description;
        delete devices;
        devices = next;
    }
}

void* pcap_open(const char* source, int snapLength, int flags, int readTimeoutMillis, void* auth,
                char* errorText) {
    const char* name = source != nullptr ? localName(source) : nullptr;
    if (name == nullptr || *name == 0 || auth != nullptr) {
        setError(errorText, "Only local devices can be opened.");
        return nullptr;
    }
    // Only the promiscuous bit of flags reaches libpcap, and libpcap's text is copied out only
    // when the open fails.
    char buffer[kPcapErrorBufferSize] = {};
    ::pcap_t* handle =
        ::pcap_open_live(name, snapLength, (flags & kPcapOpenPromiscuous) != 0, readTimeoutMillis, buffer);
    if (handle == nullptr) setError(errorText, buffer);
    return handle;
}

int pcap_sendpacket(void* handle, const uint8_t* frame, int length) {
    // A null frame is allowed only with length 0; every non-zero libpcap result becomes -1.
    if (handle == nullptr || (frame == nullptr && length > 0) || length < 0) return -1;
    return ::pcap_sendpacket(static_cast<::pcap_t*>(handle), frame, length) == 0 ? 0 : -1;
}

void pcap_close(void* handle) {
    if (handle != nullptr) ::pcap_close(static_cast<::pcap_t*>(handle));
}

}  // namespace win32
