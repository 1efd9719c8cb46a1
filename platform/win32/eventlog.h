// The event log: RegisterEventSourceW, ReportEventW and DeregisterEventSource on Linux.
//
// Every report is appended as one line of JSON to %VELMORA_HOME%/eventlog/Application.jsonl (folder and file
// made on demand):
//   {"time":"2026-03-07T09:05:01.250+01:00","source":"Velmora Collector","id":112,"type":4,"category":0,
//    "strings":["clear-text","TCP","5000"],"message":"The clear-text listener has ..."}
// "time" is the local time with its UTC offset, read from the clock seam (clock.h); "message" is the event's
// English (1033) text from the program's message tables (setProgramMessageTables) with the insertion strings
// filled in, or a notice that the description cannot be found. The same text goes to syslog(3) with the
// source as its identity, facility LOG_DAEMON and the priority of the event type, so the entry shows in the
// journal.
//
// A line is written with one write(2) on a file opened for appending and under an exclusive flock(2), so
// lines from several threads and processes never interleave. ReportEventW answers true once its line is in
// the file; syslog is best effort. The user SID and the raw data block are accepted for the call's shape and
// not recorded. Only the local computer's log exists: a server name other than null or "" fails with
// ERROR_NOT_SUPPORTED (50). All calls are thread-safe; a handle may be used from several threads until it is
// deregistered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/win32/handle.h"

namespace win32 {

// Event types.
constexpr uint16_t EVENTLOG_SUCCESS = 0x0000;
constexpr uint16_t EVENTLOG_ERROR_TYPE = 0x0001;
constexpr uint16_t EVENTLOG_WARNING_TYPE = 0x0002;
constexpr uint16_t EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr uint16_t EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr uint16_t EVENTLOG_AUDIT_FAILURE = 0x0010;

// Returns a handle for reports under `sourceName` (an event-log handle: it is released with
// DeregisterEventSource, never with CloseHandle, and no kernel-object handle has its value), or null with the
// last error set (ERROR_INVALID_PARAMETER for a null or empty source, ERROR_NOT_SUPPORTED for a remote
// server).
HANDLE RegisterEventSourceW(const char16_t* uncServerName, const char16_t* sourceName);

// Writes one entry. `strings` holds `numStrings` NUL-terminated texts (null only when the count is 0). False
// with the last error set for a bad handle (ERROR_INVALID_HANDLE), bad arguments (ERROR_INVALID_PARAMETER) or
// a file that cannot be written (the errno's Win32 code).
bool ReportEventW(HANDLE eventLog, uint16_t type, uint16_t category, uint32_t eventId, const void* userSid,
                  uint16_t numStrings, uint32_t dataSize, const char16_t** strings, const void* rawData);

// Releases a handle; false with ERROR_INVALID_HANDLE for one that is not registered.
bool DeregisterEventSource(HANDLE eventLog);

// A message table as the program file would carry it as a resource: one language, entries sorted by
// identifier, texts in UTF-8 without their final line end.
struct MessageTableEntry {
    uint32_t id;
    const char* text;
};
struct MessageTable {
    uint16_t language;
    const MessageTableEntry* entries;
    size_t count;
};

// The language of the event log's texts.
constexpr uint16_t kEventLogLanguage = 1033;

// Makes `tables` the program's message tables for rendering reports. The tables must live for the whole
// process.
void setProgramMessageTables(std::span<const MessageTable> tables);

// The text of `id` in `language`, or null.
const char* findMessageText(std::span<const MessageTable> tables, uint16_t language, uint32_t id);

// Renders a message text as the event viewer does: "%1" to "%99" (one or two digits) become the insertion
// strings (a number without a string stays as written, e.g. "%3"), "%n" becomes a line break ("\n");
// everything else, the inserted texts included, is kept as it is.
std::string renderMessageText(std::string_view text, std::span<const std::string> strings);

// The file the event log writes to, for the current VELMORA_HOME.
std::string eventLogFilePath();

namespace testing {
// While `error` is not 0, RegisterEventSourceW fails with it. 0 restores normal registration.
void setRegisterEventSourceFailure(uint32_t error);
// Replaces syslog(3) for reports (priority, identity, message); an empty function restores syslog(3).
using SyslogSink = std::function<void(int priority, const std::string& identity, const std::string& message)>;
void setSyslogSink(SyslogSink sink);
}  // namespace testing

}  // namespace win32
