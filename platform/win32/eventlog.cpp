// The event log as JSON lines plus syslog; see eventlog.h for the contract.
#include "platform/win32/eventlog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/codepage.h"
#include "platform/win32/environment.h"
#include "platform/win32/errors.h"

namespace win32 {
namespace {

// Handles are values from a counter, never reused and never pointers, so a stale one is refused safely. They
// are odd, so none equals a kernel-object handle (multiples of 4).
struct Registry {
    // Guards every field below, the test sink included; each function that reads or writes the
    // registry takes it first.
    std::mutex mutex;
    std::unordered_map<uintptr_t, std::string> sources;  // handle value → source name in UTF-8
    // The next handle value; RegisterEventSourceW adds 2 after each use, giving 1, 3, 5 and so on.
    uintptr_t next = 1;
    // When nonzero, RegisterEventSourceW fails with this code before it looks at its arguments;
    // set by testing::setRegisterEventSourceFailure.
    uint32_t registerFailure = 0;
    // Empty unless a test installs one; sendToSyslog copies it under the mutex and calls the copy
    // with the mutex released.
    testing::SyslogSink syslogSink;
};

// A function-local static, so the registry is built once, on the first call, even when several
// threads reach it together.
Registry& registry() {
    static Registry instance;
    return instance;
}

// Guards programTables only; renderForLog copies the span under it and searches after unlocking,
// which relies on the tables living for the whole process.
std::mutex tablesMutex;
std::span<const MessageTable> programTables;

// syslog(3) keeps the identity pointer and is process-wide: one report at a time.
std::mutex syslogMutex;

void appendJsonString(std::string& out, std::string_view text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

// "2026-03-07T09:05:01.250+01:00": the clock seam's calendar time in local time with its offset.
std::string localTimestamp() {
    const int64_t micros = clock().calendarMicros();
    // Rounds toward minus infinity so the millisecond part is never negative: micros -1500000
    // gives seconds -2 and milliseconds 500, where plain division would give -1 and -500.
    const int64_t seconds = micros >= 0 ? micros / 1000000 : -((-micros + 999999) / 1000000);
    const int milliseconds = static_cast<int>((micros - seconds * 1000000) / 1000);
    std::tm local{};
    // A failed conversion yields an empty time string rather than an error; the report is still
    // written.
    if (!localTime(seconds, local)) return "";
    char text[96];
    const long offset = local.tm_gmtoff;
    // The sign is printed separately and the magnitude is split into hours and minutes: tm_gmtoff
    // 3600 gives +01:00, and -16200 gives -04:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, milliseconds,
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

// The message for one report: the table text of id with the strings filled in, or, when no English
// table has the id, the standard notice with each string on its own line.
std::string renderForLog(const std::string& source, uint32_t id, const std::vector<std::string>& strings) {
    std::span<const MessageTable> tables;
    {
        std::lock_guard lock(tablesMutex);
        tables = programTables;
    }
    if (const char* text = findMessageText(tables, kEventLogLanguage, id))
        return renderMessageText(text, strings);
    std::string notice = "The description for Event ID " + std::to_string(id) + " from source " + source +
                         " cannot be found. The following information was included with the event:";
    for (const std::string& s : strings) notice += "\n" + s;
    return notice;
}

// Audit failures rank with warnings and audit successes are notices; success, information and any
// unknown type are logged as info.
int syslogPriority(uint16_t type) {
    switch (type) {
        case EVENTLOG_ERROR_TYPE:
            return LOG_ERR;
        case EVENTLOG_WARNING_TYPE:
            return LOG_WARNING;
        case EVENTLOG_AUDIT_FAILURE:
            return LOG_WARNING;
        case EVENTLOG_AUDIT_SUCCESS:
            return LOG_NOTICE;
        default:
            return LOG_INFO;
    }
}

// The syslog line is the message prefixed by the event id in brackets, e.g. "[112] The clear-text
// listener ...".
void sendToSyslog(uint16_t type, const std::string& source, uint32_t id, const std::string& message) {
    const int priority = syslogPriority(type);
    std::string line = "[";
    line += std::to_string(id);
    line += "] ";
    line += message;
    testing::SyslogSink sink;
    {
        std::lock_guard lock(registry().mutex);
        sink = registry().syslogSink;
    }
    // The sink runs with no lock held, so it may call back into this file, setSyslogSink included,
    // without deadlock.
    if (sink) {
        sink(priority, source, line);
        return;
    }
    std::lock_guard lock(syslogMutex);
    // Each report opens and closes its own identity: source is a string owned by this call, so the
    // identity must not be left in place after the call returns.
    openlog(source.c_str(), LOG_PID, LOG_DAEMON);
    syslog(priority, "%s", line.c_str());
    closelog();
}

uint32_t makeDirectory(const std::string& path) {
    // An existing entry counts as success even when it is not a folder; the next step then fails
    // and reports it.
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) return ERROR_SUCCESS;
    return errnoToWin32(errno);
}

// Appends the whole line under an exclusive lock; a short write is completed before the lock is released.
uint32_t appendLine(const std::string& line) {
    // Both folders are made on every call, so a log folder removed while the program runs is
    // recreated by the next report.
    const std::string home = velmoraHome();
    if (uint32_t error = makeDirectory(home)) return error;
    if (uint32_t error = makeDirectory(home + "/eventlog")) return error;
    const int fd = ::open(eventLogFilePath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errnoToWin32(errno);
    uint32_t error = ERROR_SUCCESS;
    // Waits for the lock again when a signal interrupts the wait; any other failure skips the
    // write, and its code is returned after the descriptor is closed.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            error = errnoToWin32(errno);
            break;
        }
    }
    for (size_t done = 0; error == ERROR_SUCCESS && done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write that stores nothing and reports no error is treated as a full disk.
        if (n <= 0) {
            error = errnoToWin32(n < 0 ? errno : ENOSPC);
            break;
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);  // releases the lock
    return error;
}

bool fail(uint32_t error) {
    SetLastError(error);
    return false;
}

}  // namespace

// The test failure is checked before the arguments, and a remote server before the source name, so
// a call with both bad arguments reports ERROR_NOT_SUPPORTED.
HANDLE RegisterEventSourceW(const char16_t* uncServerName, const char16_t* sourceName) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.registerFailure != 0) {
        SetLastError(r.registerFailure);
        return nullptr;
    }
    if (uncServerName != nullptr && uncServerName[0] != u'\0') {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (sourceName == nullptr || sourceName[0] == u'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const uintptr_t value = r.next;
    r.next += 2;
    r.sources.emplace(value, utf16ToUtf8(sourceName));
    return reinterpret_cast<HANDLE>(value);
}

bool DeregisterEventSource(HANDLE eventLog) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Once the value is erased, a second deregistration or any later report on the handle fails
    // with ERROR_INVALID_HANDLE.
    if (r.sources.erase(reinterpret_cast<uintptr_t>(eventLog)) == 0) return fail(ERROR_INVALID_HANDLE);
    return true;
}

bool ReportEventW(HANDLE eventLog, uint16_t type, uint16_t category, uint32_t eventId,
                  const void* /*userSid*/, uint16_t numStrings, uint32_t /*dataSize*/,
                  const char16_t** strings, const void* /*rawData*/) {
    // The source name is copied out under the mutex, so another thread may deregister the handle
    // while this report is being written.
    std::string source;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        auto found = r.sources.find(reinterpret_cast<uintptr_t>(eventLog));
        if (found == r.sources.end()) return fail(ERROR_INVALID_HANDLE);
        source = found->second;
    }
    // Every string is checked and converted before anything is written: a null entry at any index
    // fails the whole report with nothing logged.
    if (numStrings > 0 && strings == nullptr) return fail(ERROR_INVALID_PARAMETER);
    std::vector<std::string> texts;
    texts.reserve(numStrings);
    for (uint16_t i = 0; i < numStrings; ++i) {
        if (strings[i] == nullptr) return fail(ERROR_INVALID_PARAMETER);
        texts.push_back(utf16ToUtf8(strings[i]));
    }
    const std::string message = renderForLog(source, eventId, texts);

    std::string line = "{\"time\":";
    appendJsonString(line, localTimestamp());
    line += ",\"source\":";
    appendJsonString(line, source);
    line += ",\"id\":" + std::to_string(eventId) + ",\"type\":" + std::to_string(type) +
            ",\"category\":" + std::to_string(category) + ",\"strings\":[";
    for (size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) line += ',';
        appendJsonString(line, texts[i]);
    }
    line += "],\"message\":";
    appendJsonString(line, message);
    line += "}\n";

    // The file line is written first and syslog is attempted even when the file write failed; only
    // the file's result decides the return value.
    const uint32_t error = appendLine(line);
    sendToSyslog(type, source, eventId, message);
    if (error != ERROR_SUCCESS) return fail(error);
    return true;
}

void setProgramMessageTables(std::span<const MessageTable> tables) {
    std::lock_guard lock(tablesMutex);
    programTables = tables;
}

// Searches the tables in order and skips other languages. Within a table lower_bound needs the
// entries sorted by id, and the first table holding the id wins.
const char* findMessageText(std::span<const MessageTable> tables, uint16_t language, uint32_t id) {
    for (const MessageTable& table : tables) {
        if (table.language != language) continue;
        const MessageTableEntry* end = table.entries + table.count;
        const MessageTableEntry* found =
            std::lower_bound(table.entries, end, id,
                             [](const MessageTableEntry& entry, uint32_t key) { return entry.id < key; });
        if (found != end && found->id == id) return found->text;
    }
    return nullptr;
}

// Walks the text once; a '%' at the very end, or followed by anything but 'n' or a digit from 1 to
// 9, is copied as it is. With strings {"TCP"}, "%1 on %2%n" becomes "TCP on %2" followed by a line
// break.
std::string renderMessageText(std::string_view text, std::span<const std::string> strings) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '%' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char next = text[i + 1];
        if (next == 'n') {
            out += '\n';
            ++i;
        } else if (next >= '1' && next <= '9') {
            size_t digits = 1;
            unsigned number = static_cast<unsigned>(next - '0');
            // A second digit is taken whenever one follows, so "%10" means string ten, not string
            // one followed by '0'; a third digit is copied as ordinary text.
            if (i + 2 < text.size() && text[i + 2] >= '0' && text[i + 2] <= '9') {
                number = number * 10 + static_cast<unsigned>(text[i + 2] - '0');
                digits = 2;
            }
            // number is at least 1 here, so number - 1 is a valid index whenever the count covers
            // it.
            if (number <= strings.size()) {
                out += strings[number - 1];
            } else {
                out.append(text.substr(i, digits + 1));
            }
            i += digits;
        } else {
            out += c;
        }
    }
    return out;
}

// Reads velmoraHome on each call, so a changed VELMORA_HOME takes effect at once.
std::string eventLogFilePath() { return velmoraHome() + "/eventlog/Application.jsonl"; }

namespace testing {
void setRegisterEventSourceFailure(uint32_t error) {
    std::lock_guard lock(registry().mutex);
    registry().registerFailure = error;
}
void setSyslogSink(SyslogSink sink) {
    std::lock_guard lock(registry().mutex);
    registry().syslogSink = std::move(sink);
}
}  // namespace testing

}  // namespace win32
