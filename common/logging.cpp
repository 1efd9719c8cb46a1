/*
 * Implements the event-log reporter. Insertion strings gather in an index-keyed map under a
 * recursive lock, which the first string enters twice and keeps. reportWithCategory drops that
 * extra level, prunes and checks the suppression deadlines, registers the source and writes one
 * entry, and it clears the strings and deregisters on every exit from its body. Suppression keeps
 * two maps of deadlines plus a min-heap of expiries, so pruning pops only the entries that have
 * passed.
 */
#include "common/logging.h"

#include <array>

#include "common/event_message_table.h"
#include "common/string_helpers.h"
#include "common/win32_error_text.h"
#include "platform/win32/clock.h"
#include "platform/win32/codepage.h"

namespace dorvane::logging {

// ---- LoggingBase ----

LoggingBase::~LoggingBase() {
    // A report left in preparation by this thread must not keep the mutex locked while it is destroyed.
    discardPendingReport();
}

void LoggingBase::setSource(const QString& source) {
    std::lock_guard guard(lock_);
    sourceName_ = qstringToWide(source);
    defaultCategory_ = 0;
}

// This takes the guard's level on top of the held one. releasePending drops the held level and the
// guard drops its own, so the mutex ends fully unlocked.
void LoggingBase::discardPendingReport() {
    std::lock_guard guard(lock_);
    if (!lockHeld_) return;  // nothing in preparation, or another thread's (which would hold the lock)
    clearInsertionStrings();
    releasePending();
}

// On the first string the lock is entered twice: setString's adopting guard leaves one level, and
// the other stays held across later strings until report or discard. Later strings enter only
// once, so each call balances its own level.
void LoggingBase::enterForString() {
    lock_.lock();
    if (!lockHeld_) {
        lock_.lock();
        lockHeld_ = true;
    }
}

void LoggingBase::releasePending() {
    if (lockHeld_) {
        lockHeld_ = false;
        lock_.unlock();
    }
}

void LoggingBase::clearInsertionStrings() {
    insertionStrings_.clear();
    nextIndex_ = 1;
}

// Each text is followed by ':' in index order; for example, "a" at 1 and "b" at 2 give "a:b:".
// This joined text is the key of the same-text deadlines.
std::u16string LoggingBase::joinInsertionStrings() const {
    std::u16string joined;
    for (const auto& [index, text] : insertionStrings_) {
        joined += text;
        joined += u':';
    }
    return joined;
}

bool LoggingBase::isTextSuppressed(uint32_t eventId, int64_t now) const {
    auto forId = textDeadlines_.find(eventId);
    if (forId == textDeadlines_.end()) return false;
    auto forText = forId->second.find(joinInsertionStrings());
    // A text with no entry counts as deadline 0, so it is not suppressed for any positive current
    // time.
    const int64_t deadline = forText == forId->second.end() ? 0 : forText->second;
    return now < deadline;
}

bool LoggingBase::isIdSuppressed(uint32_t eventId, int64_t now) const {
    auto found = idDeadlines_.find(eventId);
    return found != idDeadlines_.end() && now < found->second;
}

void LoggingBase::setTextDeadline(uint32_t eventId, int64_t deadline) {
    std::u16string text = joinInsertionStrings();
    textDeadlines_[eventId][text] = deadline;
    expiries_.push(Expiry{deadline, eventId, true, std::move(text)});
}

void LoggingBase::setIdDeadline(uint32_t eventId, int64_t deadline) {
    idDeadlines_[eventId] = deadline;
    expiries_.push(Expiry{deadline, eventId, false, {}});
}

// Pops expiries in deadline order, but erases a map entry only when its stored deadline has also
// passed. If a deadline was set for 100 and then renewed to 200, the expiry popped at 150 leaves
// the 200 entry in place. Emptied per-identifier maps are removed too.
void LoggingBase::pruneDeadlines(int64_t now) {
    while (!expiries_.empty() && expiries_.top().deadline <= now) {
        const Expiry& e = expiries_.top();
        if (e.isText) {
            auto forId = textDeadlines_.find(e.eventId);
            if (forId != textDeadlines_.end()) {
                auto forText = forId->second.find(e.text);
                if (forText != forId->second.end() && forText->second <= now) forId->second.erase(forText);
                if (forId->second.empty()) textDeadlines_.erase(forId);
            }
        } else {
            auto found = idDeadlines_.find(e.eventId);
            if (found != idDeadlines_.end() && found->second <= now) idDeadlines_.erase(found);
        }
        expiries_.pop();
    }
}

// ---- Logging ----

Logging::Logging() = default;

Logging::Logging(const char* source) {
    for (const char* p = source; p != nullptr && *p != '\0'; ++p) {
        // Bytes above 0x7F map to the code point of the same value; they are not decoded as UTF-8.
        // A null source leaves the name empty.
        sourceName_ += static_cast<char16_t>(static_cast<unsigned char>(*p));
    }
}

Logging::Logging(const QString& source) { sourceName_ = qstringToWide(source); }

Logging::~Logging() { close(); }

void Logging::setString(int16_t index, const std::u16string& text) {
    enterForString();
    std::lock_guard guard(lock_, std::adopt_lock);  // leaves the first entry; the second stays for the report
    try {
        if (index == -1) {
            if (nextIndex_ <= kMaxInsertionStrings) {
                insertionStrings_[nextIndex_] = text;
                ++nextIndex_;
            }
        } else if (index >= 1 && index <= kMaxInsertionStrings) {
            insertionStrings_[index] = text;
            // Writing index 5 makes the next unindexed string go to 6, even when this replaced an
            // earlier index.
            nextIndex_ = static_cast<int16_t>(index + 1);
        }
    } catch (const std::bad_alloc&) {
        // The string is lost; the report still goes out with the others.
    }
}

void Logging::addString(const std::string& text, int16_t index) {
    setString(index, win32::utf8ToUtf16(text));
}

void Logging::addNumber(uint32_t number) {
    const std::string digits = std::to_string(number);
    setString(-1, std::u16string(digits.begin(), digits.end()));
}

void Logging::addInsertionNumber(uint16_t value) { setString(-1, toWString(value)); }

bool Logging::report(uint32_t eventId, uint16_t severity, int suppressSameTextSeconds,
                     int suppressIdSeconds) {
    return reportWithCategory(defaultCategory_, eventId, severity, suppressSameTextSeconds,
                              suppressIdSeconds);
}

bool Logging::reportEvent(EventId eventId, uint16_t severity, std::initializer_list<EventText> strings,
                          Suppression suppression) {
    // If an addString throws before report is reached, the scope drops the strings and the lock.
    // After report it finds nothing pending.
    ReportScope scope(*this);
    for (const EventText& text : strings) addString(text.text());
    return report(eventNumber(eventId), severity, suppression.sameTextSeconds, suppression.idSeconds);
}

bool Logging::reportWithCategory(uint16_t category, uint32_t eventId, uint16_t severity,
                                 int suppressSameTextSeconds, int suppressIdSeconds) {
    std::lock_guard guard(lock_);
    // The guard holds one level, so releasing the pending level here cannot unlock the mutex
    // before the report finishes.
    releasePending();
    // Whatever happens below, the next report starts afresh and no handle stays open.
    struct Finish {
        Logging& self;
        // Runs on every return and on the catch path, so suppressed and failed reports leave no
        // strings and no registered source.
        ~Finish() {
            self.clearInsertionStrings();
            self.close();
        }
    } finish{*this};
    try {
        const int64_t now = win32::time64();
        pruneDeadlines(now);
        if ((suppressSameTextSeconds > 0 && isTextSuppressed(eventId, now)) ||
            (suppressIdSeconds > 0 && isIdSuppressed(eventId, now))) {
            return false;
        }
        if (!open()) return false;

        std::array<const char16_t*, kMaxInsertionStrings> strings{};
        const char16_t* empty = u"";
        // The entry gets as many strings as the highest index, with gaps filled with "". Strings
        // at 1 and 3 give three, the second empty; with no strings, one empty string is passed.
        int16_t count = 1;
        if (!insertionStrings_.empty()) count = insertionStrings_.rbegin()->first;
        for (int16_t i = 0; i < count; ++i) strings[i] = empty;
        for (const auto& [index, text] : insertionStrings_) strings[index - 1] = text.c_str();

        const bool written =
            win32::ReportEventW(eventSource_, eventLogTypeOf(severity), category, eventId, nullptr,
                                static_cast<uint16_t>(count), 0, strings.data(), nullptr);
        // Deadlines start only once the source was registered, whether the write succeeded or not.
        if (suppressSameTextSeconds > 0) setTextDeadline(eventId, now + suppressSameTextSeconds);
        if (suppressIdSeconds > 0) setIdDeadline(eventId, now + suppressIdSeconds);
        return written;
    } catch (...) {
        return false;
    }
}

uint16_t Logging::eventLogTypeOf(uint16_t severity) {
    switch (severity) {
        case kSeverityInformation:
            return win32::EVENTLOG_INFORMATION_TYPE;
        case kSeverityWarning:
            return win32::EVENTLOG_WARNING_TYPE;
        case kSeverityError:
            return win32::EVENTLOG_ERROR_TYPE;
        case kSeverityAuditFailure:
            return win32::EVENTLOG_AUDIT_FAILURE;
        case kSeverityAuditSuccess:
            return win32::EVENTLOG_AUDIT_SUCCESS;
        default:
            return win32::EVENTLOG_WARNING_TYPE;
    }
}

std::u16string Logging::errorText(uint32_t errorCode) { return win32ErrorTextW(errorCode); }

bool Logging::open() {
    // The program's message tables render the entries, as the program file's resources would.
    static const bool tablesInstalled = (win32::setProgramMessageTables(eventMessageTables()), true);
    (void)tablesInstalled;
    std::lock_guard guard(lock_);
    eventSource_ = win32::RegisterEventSourceW(nullptr, sourceName_.c_str());
    return eventSource_ != nullptr;
}

void Logging::close() {
    std::lock_guard guard(lock_);
    if (eventSource_ != nullptr) {
        win32::DeregisterEventSource(eventSource_);
        eventSource_ = nullptr;
    }
}

std::u16string toWString(int32_t value) {
    // Digits and '-' are ASCII, so widening each char gives the UTF-16 text: -12 becomes u"-12".
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

}  // namespace dorvane::logging
