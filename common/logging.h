// The event-log reporter. A report is prepared by setting up to 32 insertion strings and finished by one
// report call with an event identifier from the message table (event_message_table.h), a severity and two
// suppression intervals in seconds: the same identifier with the same insertion texts is written at most once
// per same-text interval, and an identifier at most once per same-id interval (0 or less: no such test).
// Every report registers the event source, writes and deregisters (platform/win32/eventlog.h).
//
// Threads: the reporter's lock is taken by the first insertion string and held until the report, so a
// report's strings and its report are one step for the calling thread; another thread that prepares or
// reports on the same reporter waits for it. The thread that set a string must therefore finish with report,
// or leave the scope of a ReportScope, which drops a report left unfinished (an exception or early return in
// between) and releases the lock. Reports never throw; every failure (suppression, registration, writing)
// answers false, and after any report the next one starts with no strings at index 1.
//
// Memory: the suppression deadlines are kept per identifier and per joined insertion text; entries whose
// deadline has passed are dropped when a report is made, so only live intervals take memory.
#pragma once

#include <QString>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_ids.h"
#include "platform/win32/eventlog.h"

namespace dorvane::logging {

// Severities of a report.
constexpr uint16_t kSeverityInformation = 0;
constexpr uint16_t kSeverityWarning = 1;
constexpr uint16_t kSeverityError = 2;
constexpr uint16_t kSeverityAuditFailure = 3;
constexpr uint16_t kSeverityAuditSuccess = 4;

constexpr int16_t kMaxInsertionStrings = 32;

// One insertion string of a typed report: a text in the local 8-bit code page (UTF-8), or a number written
// in unsigned decimal as addNumber writes it.
class EventText {
  public:
    EventText(std::string_view text) : text_(text) {}
    EventText(const char* text) : text_(text) {}
    EventText(const std::string& text) : text_(text) {}
    template <std::integral Number>
    requires(!std::same_as<Number, bool> && !std::same_as<Number, char>) EventText(Number number)
        : text_(std::to_string(static_cast<uint32_t>(number))) {}
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// The two suppression intervals of a report, in seconds (see above); none by default.
struct Suppression {
    int sameTextSeconds = 0;
    int idSeconds = 0;
};

class LoggingBase {
  public:
    LoggingBase() = default;
    virtual ~LoggingBase();
    LoggingBase(const LoggingBase&) = delete;
    LoggingBase& operator=(const LoggingBase&) = delete;

    virtual bool report(uint32_t eventId, uint16_t severity, int suppressSameTextSeconds,
                        int suppressIdSeconds) = 0;
    virtual bool reportWithCategory(uint16_t category, uint32_t eventId, uint16_t severity,
                                    int suppressSameTextSeconds, int suppressIdSeconds) = 0;
    virtual uint16_t eventLogTypeOf(uint16_t severity) = 0;
    virtual std::u16string errorText(uint32_t errorCode) = 0;
    virtual bool open() = 0;
    virtual void close() = 0;

    // Sets the event-source name and resets the default category to 0.
    void setSource(const QString& source);

    // Drops a report that the calling thread prepared and did not send: clears the strings and releases the
    // lock. Does nothing when the calling thread has no report in preparation.
    void discardPendingReport();

  protected:
    // Enters the lock for a report in preparation (the first string keeps it held until the report).
    void enterForString();
    // Leaves the extra level a report in preparation holds, if any. Call with the lock held.
    void releasePending();
    void clearInsertionStrings();
    std::u16string joinInsertionStrings() const;
    bool isTextSuppressed(uint32_t eventId, int64_t now) const;
    bool isIdSuppressed(uint32_t eventId, int64_t now) const;
    void setTextDeadline(uint32_t eventId, int64_t deadline);
    void setIdDeadline(uint32_t eventId, int64_t deadline);
    // Drops the deadlines that have passed.
    void pruneDeadlines(int64_t now);

    std::recursive_mutex lock_;
    bool lockHeld_ = false;
    std::u16string sourceName_;
    uint16_t defaultCategory_ = 0;
    int16_t nextIndex_ = 1;
    std::map<int16_t, std::u16string> insertionStrings_;
    std::map<uint32_t, std::map<std::u16string, int64_t>> textDeadlines_;
    std::map<uint32_t, int64_t> idDeadlines_;

  private:
    // Deadlines in time order, for pruning; an entry whose deadline has since changed is skipped.
    struct Expiry {
        int64_t deadline;
        uint32_t eventId;
        bool isText;
        std::u16string text;
        bool operator>(const Expiry& other) const { return deadline > other.deadline; }
    };
    std::priority_queue<Expiry, std::vector<Expiry>, std::greater<Expiry>> expiries_;
};

class Logging : public LoggingBase {
  public:
    Logging();
    // The source as an 8-bit text, each byte widened to one UTF-16 unit.
    explicit Logging(const char* source);
    explicit Logging(const QString& source);
    ~Logging() override;

    // Stores one insertion string: index 1 to 32 (replacing an earlier one; the next string without an index
    // follows it), or -1 for the next index; anything else, or a 33rd string, is dropped.
    void setString(int16_t index, const std::u16string& text);
    // The text in the local 8-bit code page (UTF-8).
    void addString(const std::string& text, int16_t index = -1);
    // The number in unsigned decimal as the next string.
    void addNumber(uint32_t number);
    // The value in decimal as the next string.
    void addInsertionNumber(uint16_t value);

    bool report(uint32_t eventId, uint16_t severity, int suppressSameTextSeconds,
                int suppressIdSeconds) override;
    // One report in one step: the insertion strings in order, then the report; nothing is left in
    // preparation afterwards, whatever fails (the ReportScope sequence, written once).
    bool reportEvent(EventId eventId, uint16_t severity, std::initializer_list<EventText> strings = {},
                     Suppression suppression = {});
    bool reportWithCategory(uint16_t category, uint32_t eventId, uint16_t severity,
                            int suppressSameTextSeconds, int suppressIdSeconds) override;
    // 0 information (4), 1 warning (2), 2 error (1), 3 audit failure (16), 4 audit success (8); else warning.
    uint16_t eventLogTypeOf(uint16_t severity) override;
    std::u16string errorText(uint32_t errorCode) override;
    bool open() override;
    void close() override;

  private:
    win32::HANDLE eventSource_ = nullptr;
};

// Ends the report a thread prepares on a reporter when the scope ends: a report that was sent is untouched;
// one left unfinished is dropped and the reporter's lock released. Logging::reportEvent is the usual form;
// the scope is for a report whose strings are set by code that may throw.
//     ReportScope scope(logging_);
//     logging_.addString(host);      // may be followed by code that throws
//     logging_.report(117, kSeverityWarning, 600, 0);
class ReportScope {
  public:
    explicit ReportScope(LoggingBase& reporter) : reporter_(reporter) {}
    ~ReportScope() { reporter_.discardPendingReport(); }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;

  private:
    LoggingBase& reporter_;
};

// A signed 32-bit number as UTF-16 decimal text.
std::u16string toWString(int32_t value);

// Registers the collector's event source ("Velmora Collector") in the Application log: creates
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Eventlog\Application\<source> and writes
// "EventMessageFile" and "CategoryMessageFile" (REG_SZ) and "CategoryCount" (REG_DWORD 0). False when the key
// cannot be created or opened, or a value cannot be written.
bool registerEventSource(const std::u16string& eventMessageFile, const std::u16string& categoryMessageFile);

}  // namespace dorvane::logging
