#pragma once
// Win32 error codes, the per-thread last error and the system's English message texts.
// GetLastError/SetLastError (and the Winsock pair, which share the same slot as on Windows) are per thread.
// FormatMessageA/W answer the standard English text of every code this layer produces; codes without a
// text fail (0, last error ERROR_MR_MID_NOT_FOUND). Other parts of the layer may add texts for the codes of
// their own facility with registerMessageTexts. Everything here is thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace win32 {

// Win32 error codes the layer produces (winerror.h values).
inline constexpr uint32_t ERROR_SUCCESS = 0;
inline constexpr uint32_t NO_ERROR = 0;
inline constexpr uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t ERROR_INVALID_DATA = 13;
inline constexpr uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr uint32_t ERROR_HANDLE_DISK_FULL = 39;
inline constexpr uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr uint32_t ERROR_DISK_FULL = 112;
inline constexpr uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr uint32_t ERROR_INVALID_NAME = 123;
inline constexpr uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr uint32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr uint32_t ERROR_BUSY = 170;
inline constexpr uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr uint32_t ERROR_FILE_TOO_LARGE = 223;
inline constexpr uint32_t ERROR_MORE_DATA = 234;
inline constexpr uint32_t WAIT_TIMEOUT = 258;
inline constexpr uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr uint32_t ERROR_DIRECTORY = 267;
inline constexpr uint32_t ERROR_MR_MID_NOT_FOUND = 317;
inline constexpr uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr uint32_t ERROR_IO_PENDING = 997;
inline constexpr uint32_t ERROR_BADDB = 1009;
inline constexpr uint32_t ERROR_BADKEY = 1010;
inline constexpr uint32_t ERROR_CANTOPEN = 1011;
inline constexpr uint32_t ERROR_CANTREAD = 1012;
inline constexpr uint32_t ERROR_CANTWRITE = 1013;
inline constexpr uint32_t ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr uint32_t ERROR_KEY_DELETED = 1018;
inline constexpr uint32_t ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
inline constexpr uint32_t ERROR_INVALID_SERVICE_CONTROL = 1052;
inline constexpr uint32_t ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
inline constexpr uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;
inline constexpr uint32_t ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr uint32_t ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr uint32_t ERROR_SERVICE_EXISTS = 1073;
inline constexpr uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;
inline constexpr uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr uint32_t ERROR_EXTENDED_ERROR = 1208;
inline constexpr uint32_t ERROR_CANCELLED = 1223;
inline constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr uint32_t ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr uint32_t ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr uint32_t ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr uint32_t ERROR_CLASS_HAS_WINDOWS = 1412;
inline constexpr uint32_t ERROR_INVALID_INDEX = 1413;
inline constexpr uint32_t ERROR_TIMEOUT = 1460;
inline constexpr uint32_t ERROR_RESOURCE_LANG_NOT_FOUND = 1815;
inline constexpr uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;

// Winsock codes (winsock2.h values).
inline constexpr uint32_t WSAEINTR = 10004;
inline constexpr uint32_t WSAEBADF = 10009;
inline constexpr uint32_t WSAEACCES = 10013;
inline constexpr uint32_t WSAEFAULT = 10014;
inline constexpr uint32_t WSAEINVAL = 10022;
inline constexpr uint32_t WSAEMFILE = 10024;
inline constexpr uint32_t WSAEWOULDBLOCK = 10035;
inline constexpr uint32_t WSAEINPROGRESS = 10036;
inline constexpr uint32_t WSAEALREADY = 10037;
inline constexpr uint32_t WSAENOTSOCK = 10038;
inline constexpr uint32_t WSAEDESTADDRREQ = 10039;
inline constexpr uint32_t WSAEMSGSIZE = 10040;
inline constexpr uint32_t WSAEPROTOTYPE = 10041;
inline constexpr uint32_t WSAENOPROTOOPT = 10042;
inline constexpr uint32_t WSAEPROTONOSUPPORT = 10043;
inline constexpr uint32_t WSAESOCKTNOSUPPORT = 10044;
inline constexpr uint32_t WSAEOPNOTSUPP = 10045;
inline constexpr uint32_t WSAEPFNOSUPPORT = 10046;
inline constexpr uint32_t WSAEAFNOSUPPORT = 10047;
inline constexpr uint32_t WSAEADDRINUSE = 10048;
inline constexpr uint32_t WSAEADDRNOTAVAIL = 10049;
inline constexpr uint32_t WSAENETDOWN = 10050;
inline constexpr uint32_t WSAENETUNREACH = 10051;
inline constexpr uint32_t WSAENETRESET = 10052;
inline constexpr uint32_t WSAECONNABORTED = 10053;
inline constexpr uint32_t WSAECONNRESET = 10054;
inline constexpr uint32_t WSAENOBUFS = 10055;
inline constexpr uint32_t WSAEISCONN = 10056;
inline constexpr uint32_t WSAENOTCONN = 10057;
inline constexpr uint32_t WSAESHUTDOWN = 10058;
inline constexpr uint32_t WSAETOOMANYREFS = 10059;
inline constexpr uint32_t WSAETIMEDOUT = 10060;
inline constexpr uint32_t WSAECONNREFUSED = 10061;
inline constexpr uint32_t WSAELOOP = 10062;
inline constexpr uint32_t WSAENAMETOOLONG = 10063;
inline constexpr uint32_t WSAEHOSTDOWN = 10064;
inline constexpr uint32_t WSAEHOSTUNREACH = 10065;
inline constexpr uint32_t WSAENOTEMPTY = 10066;
inline constexpr uint32_t WSAEPROCLIM = 10067;
inline constexpr uint32_t WSAEUSERS = 10068;
inline constexpr uint32_t WSAEDQUOT = 10069;
inline constexpr uint32_t WSAESTALE = 10070;
inline constexpr uint32_t WSAEREMOTE = 10071;
inline constexpr uint32_t WSASYSNOTREADY = 10091;
inline constexpr uint32_t WSAVERNOTSUPPORTED = 10092;
inline constexpr uint32_t WSANOTINITIALISED = 10093;
inline constexpr uint32_t WSAEDISCON = 10101;
inline constexpr uint32_t WSATYPE_NOT_FOUND = 10109;
inline constexpr uint32_t WSAHOST_NOT_FOUND = 11001;
inline constexpr uint32_t WSATRY_AGAIN = 11002;
inline constexpr uint32_t WSANO_RECOVERY = 11003;
inline constexpr uint32_t WSANO_DATA = 11004;

// DNS codes (winerror.h values).
inline constexpr uint32_t DNS_ERROR_RCODE_FORMAT_ERROR = 9001;
inline constexpr uint32_t DNS_ERROR_RCODE_SERVER_FAILURE = 9002;
inline constexpr uint32_t DNS_ERROR_RCODE_NAME_ERROR = 9003;
inline constexpr uint32_t DNS_ERROR_RCODE_NOT_IMPLEMENTED = 9004;
inline constexpr uint32_t DNS_ERROR_RCODE_REFUSED = 9005;
inline constexpr uint32_t DNS_INFO_NO_RECORDS = 9501;

// FormatMessage flags and language identifiers.
inline constexpr uint32_t FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x0100;  // not supported: fails with 87
inline constexpr uint32_t FORMAT_MESSAGE_IGNORE_INSERTS = 0x0200;
inline constexpr uint32_t FORMAT_MESSAGE_FROM_STRING = 0x0400;  // not supported: fails with 87
inline constexpr uint32_t FORMAT_MESSAGE_FROM_HMODULE = 0x0800;
inline constexpr uint32_t FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr uint32_t FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;
inline constexpr uint32_t FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x00FF;
inline constexpr uint32_t LANG_NEUTRAL = 0x00;
inline constexpr uint32_t LANG_ENGLISH = 0x09;
inline constexpr uint32_t SUBLANG_NEUTRAL = 0x00;
inline constexpr uint32_t SUBLANG_DEFAULT = 0x01;
inline constexpr uint32_t SUBLANG_SYS_DEFAULT = 0x02;
constexpr uint32_t MAKELANGID(uint32_t primary, uint32_t sub) { return (sub << 10) | primary; }

// The calling thread's last error. WSAGetLastError/WSASetLastError use the same slot, as on Windows.
uint32_t GetLastError();
void SetLastError(uint32_t code);
inline uint32_t WSAGetLastError() { return GetLastError(); }
inline void WSASetLastError(uint32_t code) { SetLastError(code); }

// errno → Win32 code for file, registry and process operations (ENOENT → 2, EACCES → 5, ENOSPC → 112, ...);
// unknown values give ERROR_GEN_FAILURE. errno 0 gives 0.
uint32_t errnoToWin32(int err);
// errno → Winsock code for socket operations (EAGAIN → 10035, ECONNREFUSED → 10061, ...); unknown: WSAEINVAL.
uint32_t errnoToWinsock(int err);
// getaddrinfo result (EAI_*) → Winsock code (EAI_NONAME → 11001, EAI_AGAIN → 11002, ...). EAI_SYSTEM maps
// errno.
uint32_t eaiToWinsock(int eaiError);
// Sets the last error from errno (errnoToWin32) and returns the code.
uint32_t setLastErrorFromErrno(int err);

// FormatMessage over the system table. Honoured: FORMAT_MESSAGE_FROM_SYSTEM (required; FROM_HMODULE with no
// module counts as the system), IGNORE_INSERTS (inserts such as %1 are always left as written), and the
// width in the low byte: 0 keeps the text's line ends ("\r\n"); any other width,
// FORMAT_MESSAGE_MAX_WIDTH_MASK included, puts the text on one line, each line end becoming one blank (so
// "... specified. "). Language 0, neutral, or English. Returns the characters stored (without the NUL); 0 on
// failure with the last error set: ERROR_MR_MID_NOT_FOUND (no text), ERROR_INSUFFICIENT_BUFFER (text and NUL
// do not fit `size`), ERROR_RESOURCE_LANG_NOT_FOUND (other language), ERROR_INVALID_PARAMETER (other flags,
// no buffer). `source` and `arguments` are accepted for the call's shape and not used.
uint32_t FormatMessageA(uint32_t flags, const void* source, uint32_t messageId, uint32_t languageId,
                        char* buffer, uint32_t size, void* arguments);
uint32_t FormatMessageW(uint32_t flags, const void* source, uint32_t messageId, uint32_t languageId,
                        char16_t* buffer, uint32_t size, void* arguments);

// The system's one-line English text for a code (the text as stored, without its line end); empty when the
// table has none. For the layer's own use and tests.
std::string_view systemMessageText(uint32_t code);

// Adds texts for codes of one facility (e.g. Schannel or CryptoAPI HRESULTs). A code that already has a text
// keeps it. The texts must live for the whole process (string literals). Thread-safe.
struct MessageText {
    uint32_t code;
    const char* text;
};
void registerMessageTexts(const MessageText* texts, size_t count);

// A detail of the calling thread's last failure with `code` (a security package's own reason, say): until
// the next call on this thread replaces or clears it, FormatMessage of that code on this thread appends
// " (" + detail + ")" to the text. An empty detail clears it.
void setMessageDetail(uint32_t code, std::string_view detail);

// WNetGetLastError: the calling thread's last network-provider error. No network provider exists on this
// system, so it answers code 0 with an empty text and an empty provider name (both buffers get a NUL when
// their size allows) and returns NO_ERROR.
uint32_t WNetGetLastErrorA(uint32_t* error, char* errorBuffer, uint32_t errorBufferSize, char* nameBuffer,
                           uint32_t nameBufferSize);
uint32_t WNetGetLastErrorW(uint32_t* error, char16_t* errorBuffer, uint32_t errorBufferSize,
                           char16_t* nameBuffer, uint32_t nameBufferSize);

}  // namespace win32
