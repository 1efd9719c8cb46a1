/*
 * Implements the behaviour shared by components: Winsock and resolver codes turned into text, the
 * CodePage and CharsetMode settings, the last error code and text, and event raising through the
 * listener. lastErrorText_ also stores configure answers, so an answer replaces any error text
 * held. An answer pointer stays valid only until the next text replaces it. setErrorFromCode fills
 * the text only when none is set, so a detailed text set before it survives.
 */
#include "components/runtime/component_base.h"

#include <cinttypes>
#include <cstdio>

#include "components/runtime/result_codes.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"

namespace dorvane::components {
namespace {

struct WinsockText {
    int32_t code;
    const char* text;
};

// Searched in order; the texts are the library's own, spelling included.
constexpr WinsockText kWinsockTexts[] = {
    {10004, "Interrupted system call"},
    {10009, "Bad file number"},
    {10013, "Access denied"},
    {10014, "Bad address"},
    {10022, "Invalid argument"},
    {10024, "Too many open files"},
    {10035, "Operation would block"},
    {10036, "Operation now in progress"},
    {10037, "Operation already in progress"},
    {10038, "Socket operation on non-socket"},
    {10039, "Destination address required"},
    {10040, "Message too long"},
    {10041, "Protocol wrong type for socket"},
    {10042, "Bad protocol option"},
    {10043, "Protocol not supported"},
    {10044, "Socket type not supported"},
    {10045, "Operation not supported on socket"},
    {10046, "Protocol family not supported"},
    {10047, "Address family not supported by protocol family"},
    {10048, "Address already in use"},
    {10049, "Can't assign requested address"},
    {10050, "Network is down"},
    {10051, "Network is unreachable"},
    {10052, "Net dropped connection or reset"},
    {10053, "Software caused connection abort"},
    {10054, "Connection reset by peer"},
    {10055, "No buffer space available"},
    {10056, "Socket is already connected"},
    {10057, "Socket is not connected"},
    {10058, "Can't send after socket shutdown"},
    {10059, "Too many references, can't splice"},
    {10060, "Connection timed out"},
    {10061, "Connection refused"},
    {10062, "Too many levels of symbolic links"},
    {10063, "File name too long"},
    {10064, "Host is down"},
    {10065, "No route to host"},
    {10066, "Directory not empt"},
    {10067, "Too many processes"},
    {10068, "Too many users"},
    {10069, "Disc Quota Exceeded"},
    {10070, "Stale NFS file handle"},
    {10071, "Too many levels of remote in path"},
    {10091, "Network subsystem is unavailable"},
    {10092, "WINSOCK DLL Version out of range"},
    {10093, "Winsock not loaded yet (WSANOTINITIALISED)"},
    {11001, "Host not found"},
    {11002, "Non-authoritative 'Host not found' (try again or check DNS setup)"},
    {11003, "Non-recoverable errors: FORMERR, REFUSED, NOTIMP"},
    {11004, "Valid name, no data record (check DNS setup)"},
};

}  // namespace

// A linear search; a code missing from kWinsockTexts gives null.
const char* winsockDescription(int32_t code) noexcept {
    for (const auto& row : kWinsockTexts)
        if (row.code == code) return row.text;
    return nullptr;
}

ComponentBase::ComponentBase() noexcept { resetDefaults(); }

ComponentBase::~ComponentBase() = default;

win32::LRESULT ComponentBase::handleWindowMessage(uint32_t, win32::WPARAM, win32::LPARAM) noexcept {
    return 0;
}

int32_t ComponentBase::configure(const ConfigRequest& request, const char** answer) noexcept {
    if (request.nameIs("CodePage")) {
        // A query answers the current value as decimal text; otherwise the request's integer is
        // stored as given.
        if (request.query) return answerInt(codePage_, answer);
        codePage_ = request.intValue();
        return kOk;
    }
    if (request.nameIs("CharsetMode")) {
        if (request.query) return answerInt(charsetMode_, answer);
        charsetMode_ = request.intValue();
        return kOk;
    }
    // Any other name sets this text and returns -1, and lastErrorCode_ keeps its value.
    setErrorText("Unknown config setting.");
    return -1;
}

void ComponentBase::clearError() noexcept {
    lastErrorCode_ = 0;
    lastErrorText_.clear();
}

int32_t ComponentBase::setErrorText(const char* text) noexcept {
    // Only the text changes; the code is left as it was, and 0 is returned in every case.
    lastErrorText_.assignString(text ? text : "");
    return 0;
}

int32_t ComponentBase::setErrorTextParts(const char* a, const char* b, const char* c,
                                         const char* d) noexcept {
    // Unlike setErrorText, this clears the code; the four parts are joined with nothing between
    // them.
    lastErrorCode_ = 0;
    lastErrorText_.assignString(a);
    lastErrorText_.appendString(b);
    lastErrorText_.appendString(c);
    lastErrorText_.appendString(d);
    return 0;
}

int32_t ComponentBase::setErrorTextWithCode(const char* message, uint32_t code, const char* suffix) noexcept {
    char number[16];
    // Example: message "Failed ", code 5 and suffix "." give "Failed 0x5."; the code is written in
    // lowercase hex.
    std::snprintf(number, sizeof number, "0x%x", code);
    lastErrorText_.assignString(message);
    lastErrorText_.appendString(number);
    lastErrorText_.appendString(suffix);
    return 0;
}

int32_t ComponentBase::setErrorWithLastError(const char* message) noexcept {
    // Read before the text is built; code 5 gives the message followed by " (error 0x5).".
    const uint32_t code = win32::GetLastError();
    char text[32];
    std::snprintf(text, sizeof text, " (error 0x%x).", code);
    lastErrorText_.assignString(message);
    lastErrorText_.appendString(text);
    return 0;
}

int32_t ComponentBase::setWinsockErrorText(int32_t code) noexcept {
    char prefix[24];
    // Example: 10054 gives "[10054] Connection reset by peer" and returns 1; a code not in the
    // table gets "(no description available)" and returns 0.
    std::snprintf(prefix, sizeof prefix, "[%d] ", code);
    const char* description = winsockDescription(code);
    lastErrorText_.assignString(prefix);
    lastErrorText_.appendString(description ? description : "(no description available)");
    return description ? 1 : 0;
}

int32_t ComponentBase::setErrorFromCode(int32_t code) noexcept {
    // Code 0 only sets the code to 0. An unlisted code such as 116 becomes "[116] (no description
    // available)".
    if (lastErrorText_.isEmpty() && code != 0) {
        if (code == 301) {
            setErrorText("Interrupted.");
        } else if (code == kOutOfMemory) {
            setErrorText(kOutOfMemoryText);
        } else {
            setWinsockErrorText(code);
        }
    }
    lastErrorCode_ = code;
    return code;
}

int32_t ComponentBase::answerString(const char* text, const char** answer) noexcept {
    const int32_t rc = lastErrorText_.assignString(text ? text : "");
    if (answer) *answer = lastErrorText_.data();
    return rc;
}

int32_t ComponentBase::answerInt(int64_t value, const char** answer) noexcept {
    char text[24];
    // 24 bytes hold the longest int64 text, 20 characters with the sign, plus the terminator.
    std::snprintf(text, sizeof text, "%" PRId64, value);
    return answerString(text, answer);
}

int32_t ComponentBase::answerUnsigned(uint32_t value, const char** answer) noexcept {
    char text[16];
    std::snprintf(text, sizeof text, "%u", value);
    return answerString(text, answer);
}

int32_t ComponentBase::answerBool(bool value, const char** answer) noexcept {
    return answerString(value ? "True" : "False", answer);
}

void ComponentBase::resetDefaults() noexcept {
    clearError();
    active_ = 1;
    // CharsetMode starts at 1 only when the system ANSI code page is 932, else at 0.
    charsetMode_ = win32::GetACP() == 932 ? 1 : 0;
}

int32_t ComponentBase::raiseEvent(int32_t id, EventArg* args, int32_t count) noexcept {
    // Without a listener nothing fires and 0 is returned.
    if (!listener_) return 0;
    // A null text argument is replaced by "" in the caller's own array, so the listener never
    // receives a null text pointer; codePage_ travels with the event.
    for (int32_t i = 0; i < count; ++i)
        if (args[i].kind == EventArg::Kind::Text && !args[i].value) args[i].value = intptr_t("");
    return listener_->fireEvent(codePage_, id, args, count);
}

}  // namespace dorvane::components
