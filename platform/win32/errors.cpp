/*
 * Keeps each thread's last error and maps errno, getaddrinfo and socket conditions onto Windows
 * and Winsock codes. It also renders codes as one-line English texts for FormatMessage. A text is
 * looked up first in the sorted built-in table by binary search, then in a process-wide map that
 * registerMessageTexts fills under a shared mutex. A thread can attach a detail to one code with
 * setMessageDetail, and prepareMessage appends it whenever that thread formats that code. Both
 * FormatMessage forms share prepareMessage for checks and composition and differ only in the width
 * of the characters they write.
 */
#include "platform/win32/errors.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace win32 {
namespace {

// Each thread has its own copy, 0 until that thread calls SetLastError.
thread_local uint32_t lastError = 0;
// The code whose message gets detailText appended, or 0 when there is no detail. Code 0 never gets
// one, since detailText is then empty.
thread_local uint32_t detailCode = 0;
// Per thread, so a detail set on one thread never appears in another thread's FormatMessage
// output.
thread_local std::string detailText;

// The standard English texts, each as one line without its line end. Sorted by code.
constexpr MessageText kSystemTexts[] = {
    {0, "The operation completed successfully."},
    {1, "Incorrect function."},
    {2, "The system cannot find the file specified."},
    {3, "The system cannot find the path specified."},
    {4, "The system cannot open the file."},
    {5, "Access is denied."},
    {6, "The handle is invalid."},
    {8, "Not enough memory resources are available to process this command."},
    {13, "The data is invalid."},
    {14, "Not enough memory resources are available to complete this operation."},
    {17, "The system cannot move the file to a different disk drive."},
    {18, "There are no more files."},
    {31, "A device attached to the system is not functioning."},
    {32, "The process cannot access the file because it is being used by another process."},
    {33, "The process cannot access the file because another process has locked a portion of the file."},
    {38, "Reached the end of the file."},
    {39, "The disk is full."},
    {50, "The request is not supported."},
    {67, "The network name cannot be found."},
    {80, "The file exists."},
    {87, "The parameter is incorrect."},
    {109, "The pipe has been ended."},
    {111, "The file name is too long."},
    {112, "There is not enough space on the disk."},
    {120, "This function is not supported on this system."},
    {122, "The data area passed to a system call is too small."},
    {123, "The filename, directory name, or volume label syntax is incorrect."},
    {126, "The specified module could not be found."},
    {127, "The specified procedure could not be found."},
    {131, "An attempt was made to move the file pointer before the beginning of the file."},
    {145, "The directory is not empty."},
    {170, "The requested resource is in use."},
    {183, "Cannot create a file when that file already exists."},
    {206, "The filename or extension is too long."},
    {223, "The file size exceeds the limit allowed and cannot be saved."},
    {232, "The pipe is being closed."},
    {234, "More data is available."},
    {258, "The wait operation timed out."},
    {259, "No more data is available."},
    {267, "The directory name is invalid."},
    {317, "The system cannot find message text for message number 0x%1 in the message file for %2."},
    {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
    {997, "Overlapped I/O operation is in progress."},
    {1009, "The configuration registry database is corrupt."},
    {1010, "The configuration registry key is invalid."},
    {1011, "The configuration registry key could not be opened."},
    {1012, "The configuration registry key could not be read."},
    {1013, "The configuration registry key could not be written."},
    {1015,
     "The registry is corrupted. The structure of one of the files containing registry data is corrupted, or "
     "the "
     "system's memory image of the file is corrupted, or the file could not be recovered because the "
     "alternate "
     "copy or log was absent or corrupted."},
    {1018, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {1051, "A stop control has been sent to a service that other running services are dependent on."},
    {1052, "The requested control is not valid for this service."},
    {1053, "The service did not respond to the start or control request in a timely fashion."},
    {1056, "An instance of the service is already running."},
    {1060, "The specified service does not exist as an installed service."},
    {1062, "The service has not been started."},
    {1063, "The service process could not connect to the service controller."},
    {1066, "The service has returned a service-specific error code."},
    {1072, "The specified service has been marked for deletion."},
    {1073, "The specified service already exists."},
    {1113, "No mapping for the Unicode character exists in the target multi-byte code page."},
    {1117, "The request could not be performed because of an I/O device error."},
    {1168, "Element not found."},
    {1208, "An extended error has occurred."},
    {1223, "The operation was canceled by the user."},
    {1400, "Invalid window handle."},
    {1407, "Cannot find window class."},
    {1410, "Class already exists."},
    {1411, "Class does not exist."},
    {1412, "Class still has open windows."},
    {1413, "Invalid index."},
    {1460, "This operation returned because the timeout period expired."},
    {1784, "The supplied user buffer is not valid for the requested operation."},
    {1815, "The specified resource language ID cannot be found in the image file."},
    {1921, "The name of the file cannot be resolved by the system."},
    {9001, "DNS server unable to interpret format."},
    {9002, "DNS server failure."},
    {9003, "DNS name does not exist."},
    {9004, "DNS request not supported by name server."},
    {9005, "DNS operation refused."},
    {9501, "No records found for given DNS query."},
    {10004, "A blocking operation was interrupted by a call to WSACancelBlockingCall."},
    {10009, "The file handle supplied is not valid."},
    {10013, "An attempt was made to access a socket in a way forbidden by its access permissions."},
    {10014,
     "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
    {10022, "An invalid argument was supplied."},
    {10024, "Too many open sockets."},
    {10035, "A non-blocking socket operation could not be completed immediately."},
    {10036, "A blocking operation is currently executing."},
    {10037, "An operation was attempted on a non-blocking socket that already had an operation in progress."},
    {10038, "An operation was attempted on something that is not a socket."},
    {10039, "A required address was omitted from an operation on a socket."},
    {10040,
     "A message sent on a datagram socket was larger than the internal message buffer or some other network "
     "limit, or the buffer used to receive a datagram into was smaller than the datagram itself."},
    {10041,
     "A protocol was specified in the socket function call that does not support the semantics of the socket "
     "type requested."},
    {10042,
     "An unknown, invalid, or unsupported option or level was specified in a getsockopt or setsockopt call."},
    {10043,
     "The requested protocol has not been configured into the system, or no implementation for it exists."},
    {10044, "The support for the specified socket type does not exist in this address family."},
    {10045, "The attempted operation is not supported for the type of object referenced."},
    {10046,
     "The protocol family has not been configured into the system or no implementation for it exists."},
    {10047, "An address incompatible with the requested protocol was used."},
    {10048, "Only one usage of each socket address (protocol/network address/port) is normally permitted."},
    {10049, "The requested address is not valid in its context."},
    {10050, "A socket operation encountered a dead network."},
    {10051, "A socket operation was attempted to an unreachable network."},
    {10052,
     "The connection has been broken due to keep-alive activity detecting a failure while the operation was "
     "in "
     "progress."},
    {10053, "An established connection was aborted by the software in your host machine."},
    {10054, "An existing connection was forcibly closed by the remote host."},
    {10055,
     "An operation on a socket could not be performed because the system lacked sufficient buffer space or "
     "because a queue was full."},
    {10056, "A connect request was made on an already connected socket."},
    {10057,
     "A request to send or receive data was disallowed because the socket is not connected and (when sending "
     "on a datagram socket using a sendto call) no address was supplied."},
    {10058,
     "A request to send or receive data was disallowed because the socket had already been shut down in that "
     "direction with a previous shutdown call."},
    {10059, "Too many references to some kernel object."},
    {10060,
     "A connection attempt failed because the connected party did not properly respond after a period of "
     "time, "
     "or established connection failed because connected host has failed to respond."},
    {10061, "No connection could be made because the target machine actively refused it."},
    {10062, "Cannot translate name."},
    {10063, "Name component or name was too long."},
    {10064, "A socket operation failed because the destination host was down."},
    {10065, "A socket operation was attempted to an unreachable host."},
    {10066, "Cannot remove a directory that is not empty."},
    {10067,
     "A Windows Sockets implementation may have a limit on the number of applications that may use it "
     "simultaneously."},
    {10068, "Ran out of quota."},
    {10069, "Ran out of disk quota."},
    {10070, "File handle reference is no longer available."},
    {10071, "Item is not available locally."},
    {10091,
     "WSAStartup cannot function at this time because the underlying system it uses to provide network "
     "services "
     "is currently unavailable."},
    {10092, "The Windows Sockets version requested is not supported."},
    {10093, "Either the application has not called WSAStartup, or WSAStartup failed."},
    {10101,
     "Returned by WSARecv or WSARecvFrom to indicate the remote party has initiated a graceful shutdown "
     "sequence."},
    {10109, "The specified class was not found."},
    {11001, "No such host is known."},
    {11002,
     "This is usually a temporary error during hostname resolution and means that the local server did not "
     "receive a response from an authoritative server."},
    {11003, "A non-recoverable error occurred during a database lookup."},
    {11004, "The requested name is valid, but no data of the requested type was found."},
};

// Requires codes to rise strictly, which also rules out duplicates. The lower_bound in
// systemMessageText and the binary_search in registerMessageTexts both give wrong answers on an
// unsorted table.
constexpr bool sortedByCode() {
    for (size_t i = 1; i < std::size(kSystemTexts); ++i) {
        if (kSystemTexts[i - 1].code >= kSystemTexts[i].code) return false;
    }
    return true;
}
// An entry added out of order stops the build here instead of silently making lookups miss it.
static_assert(sortedByCode(), "the system texts must stay sorted by code");

// Texts added at run time for codes outside the built-in table. The map holds the callers'
// pointers rather than copies, so each registered string must stay alive as long as it can be
// looked up.
struct Registered {
    // Lookups take it shared and may run at the same time; registration takes it exclusively.
    std::shared_mutex mutex;
    std::unordered_map<uint32_t, const char*> texts;
};
// Built on the first call, an initialization the language makes thread-safe, and every caller gets
// the same instance.
Registered& registered() {
    static Registered r;
    return r;
}

// Composes the text as the flags ask: the line end kept ("\r\n") or turned into one blank.
std::string_view composedEnding(uint32_t flags) {
    // Any bit of the width mask selects the blank. For code 5 the 17-character text becomes 18
    // characters, instead of 19 with CR LF.
    return (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) ? " " : "\r\n";
}

// Common checks of both FormatMessage forms; on success returns the text to store (without the NUL).
bool prepareMessage(uint32_t flags, const void* source, uint32_t messageId, uint32_t languageId,
                    const void* buffer, std::string& out) {
    // Allocating the buffer for the caller and formatting a caller-supplied string are not
    // provided; either flag fails with ERROR_INVALID_PARAMETER.
    const uint32_t unsupported = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING;
    // Only system texts are served: FROM_SYSTEM, or FROM_HMODULE with a null module, which reads
    // as the system table. A module handle is refused.
    const bool fromSystem =
        (flags & FORMAT_MESSAGE_FROM_SYSTEM) || ((flags & FORMAT_MESSAGE_FROM_HMODULE) && source == nullptr);
    // Checks run in this order, so a call wrong in several ways reports the parameter error first,
    // then the language, then the missing text.
    if ((flags & unsupported) || !fromSystem || buffer == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    // Only the low ten bits, the primary language, are compared, so any sublanguage of English or
    // neutral passes.
    const uint32_t primary = languageId & 0x3FF;
    if (primary != LANG_NEUTRAL && primary != LANG_ENGLISH) {
        SetLastError(ERROR_RESOURCE_LANG_NOT_FOUND);
        return false;
    }
    const std::string_view text = systemMessageText(messageId);
    // An unknown code and a registered empty string both come back empty and fail the same way.
    if (text.empty()) {
        SetLastError(ERROR_MR_MID_NOT_FOUND);
        return false;
    }
    // assign replaces whatever out held, so a reused string starts fresh.
    out.assign(text);
    // The detail comes from the last setMessageDetail on this thread and stays in every later
    // message of that code until replaced. For code 2 with detail X, the result is the code-2
    // text, a blank, then X in parentheses.
    if (messageId == detailCode && !detailText.empty()) out.append(" (").append(detailText).append(")");
    // The line end goes after the detail, so the detail stays on the message's single line.
    out.append(composedEnding(flags));
    return true;
}

}  // namespace

// Reads only the calling thread's code; another thread's SetLastError never changes it.
uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t code) { lastError = code; }

// Several errno values share one code (EACCES, EPERM, EROFS and EISDIR all become access denied),
// so the mapping cannot be reversed.
uint32_t errnoToWin32(int err) {
    switch (err) {
        case 0:
            return ERROR_SUCCESS;
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
        case EISDIR:
            return ERROR_ACCESS_DENIED;
        case EBADF:
            return ERROR_INVALID_HANDLE;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return ERROR_TOO_MANY_OPEN_FILES;
        case EXDEV:
            return ERROR_NOT_SAME_DEVICE;
        case EBUSY:
        case ETXTBSY:
            return ERROR_SHARING_VIOLATION;
        case EAGAIN:
            return ERROR_BUSY;
        case EEXIST:
            return ERROR_ALREADY_EXISTS;
        case EINVAL:
            return ERROR_INVALID_PARAMETER;
        case EPIPE:
            return ERROR_BROKEN_PIPE;
        case ENOSPC:
        case EDQUOT:
            return ERROR_DISK_FULL;
        case ENOSYS:
            return ERROR_CALL_NOT_IMPLEMENTED;
        case EOPNOTSUPP:
            return ERROR_NOT_SUPPORTED;
        case ENAMETOOLONG:
            return ERROR_FILENAME_EXCED_RANGE;
        case ENOTEMPTY:
            return ERROR_DIR_NOT_EMPTY;
        case EFBIG:
            return ERROR_FILE_TOO_LARGE;
        case EIO:
            return ERROR_IO_DEVICE;
        case ETIMEDOUT:
            return ERROR_TIMEOUT;
        case ECANCELED:
            return ERROR_CANCELLED;
        case EINTR:
            return ERROR_OPERATION_ABORTED;
        case ELOOP:
            return ERROR_CANT_RESOLVE_FILENAME;
        case EILSEQ:
            return ERROR_NO_UNICODE_TRANSLATION;
        // Every errno not listed becomes ERROR_GEN_FAILURE, so callers cannot tell unmapped errors
        // apart.
        default:
            return ERROR_GEN_FAILURE;
    }
}

// The same mapping for socket calls, giving WSA codes. EPIPE joins ECONNRESET, and ENOMEM joins
// ENOBUFS.
uint32_t errnoToWinsock(int err) {
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return WSAEINTR;
        case EBADF:
            return WSAEBADF;
        case EACCES:
        case EPERM:
            return WSAEACCES;
        case EFAULT:
            return WSAEFAULT;
        case EINVAL:
            return WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return WSAEMFILE;
        case EAGAIN:
            return WSAEWOULDBLOCK;
        case EINPROGRESS:
            return WSAEINPROGRESS;
        case EALREADY:
            return WSAEALREADY;
        case ENOTSOCK:
            return WSAENOTSOCK;
        case EDESTADDRREQ:
            return WSAEDESTADDRREQ;
        case EMSGSIZE:
            return WSAEMSGSIZE;
        case EPROTOTYPE:
            return WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT:
            return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP:
            return WSAEOPNOTSUPP;
        case EPFNOSUPPORT:
            return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT:
            return WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return WSAENETDOWN;
        case ENETUNREACH:
            return WSAENETUNREACH;
        case ENETRESET:
            return WSAENETRESET;
        case ECONNABORTED:
            return WSAECONNABORTED;
        case ECONNRESET:
        case EPIPE:
            return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return WSAENOBUFS;
        case EISCONN:
            return WSAEISCONN;
        case ENOTCONN:
            return WSAENOTCONN;
        case ESHUTDOWN:
            return WSAESHUTDOWN;
        case ETOOMANYREFS:
            return WSAETOOMANYREFS;
        case ETIMEDOUT:
            return WSAETIMEDOUT;
        case ECONNREFUSED:
            return WSAECONNREFUSED;
        case ELOOP:
            return WSAELOOP;
        case ENAMETOOLONG:
            return WSAENAMETOOLONG;
        case EHOSTDOWN:
            return WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return WSAEHOSTUNREACH;
        case ENOTEMPTY:
            return WSAENOTEMPTY;
        case EUSERS:
            return WSAEUSERS;
        case EDQUOT:
            return WSAEDQUOT;
        case ESTALE:
            return WSAESTALE;
        case EREMOTE:
            return WSAEREMOTE;
        // Unlisted errno values read as WSAEINVAL.
        default:
            return WSAEINVAL;
    }
}

// Maps getaddrinfo results to Winsock codes. EAI_NODATA and EAI_ADDRFAMILY both become WSANO_DATA,
// and anything unlisted becomes WSAEINVAL.
uint32_t eaiToWinsock(int eaiError) {
    switch (eaiError) {
        case 0:
            return 0;
        case EAI_NONAME:
            return WSAHOST_NOT_FOUND;
        case EAI_AGAIN:
            return WSATRY_AGAIN;
        case EAI_FAIL:
            return WSANO_RECOVERY;
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return WSANO_DATA;
        case EAI_FAMILY:
            return WSAEAFNOSUPPORT;
        case EAI_SOCKTYPE:
            return WSAESOCKTNOSUPPORT;
        case EAI_SERVICE:
            return WSATYPE_NOT_FOUND;
        case EAI_MEMORY:
            return ERROR_NOT_ENOUGH_MEMORY;
        // EAI_SYSTEM carries its cause in errno, which is read at this call. Nothing that can
        // change errno may run between getaddrinfo and this mapping.
        case EAI_SYSTEM:
            return errnoToWinsock(errno);
        default:
            return WSAEINVAL;
    }
}

// Returns the same code it stores, so a caller can set and return the error in one step.
uint32_t setLastErrorFromErrno(int err) {
    const uint32_t code = errnoToWin32(err);
    SetLastError(code);
    return code;
}

std::string_view systemMessageText(uint32_t code) {
    // The built-in table is searched first, so a built-in code is never looked up in the
    // registered map.
    const auto it = std::lower_bound(std::begin(kSystemTexts), std::end(kSystemTexts), code,
                                     [](const MessageText& t, uint32_t c) { return t.code < c; });
    if (it != std::end(kSystemTexts) && it->code == code) return it->text;
    // Only codes missing from the table take the shared lock.
    Registered& r = registered();
    std::shared_lock lock(r.mutex);
    const auto found = r.texts.find(code);
    // The view points into the registered string and is valid as long as that string lives. An
    // empty view means no text.
    return found == r.texts.end() ? std::string_view() : std::string_view(found->second);
}

void setMessageDetail(uint32_t code, std::string_view detail) {
    // If copying the detail throws, the detail is cleared instead, so no half-set detail shows and
    // the caller never sees the exception.
    try {
        detailText.assign(detail);
        // Each thread keeps a single detail: one set for code 3 replaces one for code 2, and an
        // empty detail clears it.
        detailCode = detail.empty() ? 0 : code;
    } catch (...) {
        detailText.clear();
        detailCode = 0;
    }
}

void registerMessageTexts(const MessageText* texts, size_t count) {
    Registered& r = registered();
    std::unique_lock lock(r.mutex);
    // The exclusive lock spans the whole batch, so a concurrent lookup sees either none or all of
    // its texts.
    for (size_t i = 0; i < count; ++i) {
        // A built-in code is skipped, since its built-in text would always be found first.
        const bool builtIn =
            std::binary_search(std::begin(kSystemTexts), std::end(kSystemTexts), texts[i],
                               [](const MessageText& a, const MessageText& b) { return a.code < b.code; });
        // Null texts are skipped, and emplace keeps the first text for a code, so registering a
        // code twice leaves the earlier text in place.
        if (!builtIn && texts[i].text != nullptr) r.texts.emplace(texts[i].code, texts[i].text);
    }
}

// Returns the text length without the NUL, or 0 with the last error set. For code 5 ending in CR
// LF, the text needs 17 + 2 + 1 = 20 characters, and the call returns 19.
uint32_t FormatMessageA(uint32_t flags, const void* source, uint32_t messageId, uint32_t languageId,
                        char* buffer, uint32_t size, void* /*arguments*/) {
    std::string text;
    if (!prepareMessage(flags, source, messageId, languageId, buffer, text)) return 0;
    // The whole text and its NUL must fit, with no truncation. A size one too small fails with
    // ERROR_INSUFFICIENT_BUFFER and leaves the buffer untouched.
    if (text.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = '\0';
    return static_cast<uint32_t>(text.size());
}

// Same contract as FormatMessageA, with size counted in UTF-16 units. The text is composed in
// bytes and widened only after the size check.
uint32_t FormatMessageW(uint32_t flags, const void* source, uint32_t messageId, uint32_t languageId,
                        char16_t* buffer, uint32_t size, void* /*arguments*/) {
    std::string text;
    if (!prepareMessage(flags, source, messageId, languageId, buffer, text)) return 0;
    if (text.size() + 1 > size) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // The system texts are ASCII, so each byte is one UTF-16 unit.
    for (size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<unsigned char>(text[i]);
    buffer[text.size()] = u'\0';
    return static_cast<uint32_t>(text.size());
}

namespace {
// Turns the buffer into an empty string when it has room for one unit. A null buffer or a zero
// size is left alone.
template <typename Char>
void clearText(Char* buffer, uint32_t size) {
    if (buffer != nullptr && size > 0) buffer[0] = Char();
}
}  // namespace

// Reports no network error: the code is 0, both texts are empty and the result is NO_ERROR.
uint32_t WNetGetLastErrorA(uint32_t* error, char* errorBuffer, uint32_t errorBufferSize, char* nameBuffer,
                           uint32_t nameBufferSize) {
    if (error != nullptr) *error = 0;
    clearText(errorBuffer, errorBufferSize);
    clearText(nameBuffer, nameBufferSize);
    return NO_ERROR;
}

// The UTF-16 form behaves the same in every respect.
uint32_t WNetGetLastErrorW(uint32_t* error, char16_t* errorBuffer, uint32_t errorBufferSize,
                           char16_t* nameBuffer, uint32_t nameBufferSize) {
    if (error != nullptr) *error = 0;
    clearText(errorBuffer, errorBufferSize);
    clearText(nameBuffer, nameBufferSize);
    return NO_ERROR;
}

}  // namespace win32
