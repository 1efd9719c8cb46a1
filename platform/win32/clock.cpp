/*
 * The time functions here read the clock through one process-wide pointer, which falls back to a
 * static SystemClock, and build Windows-style time calls on it. ManualClock keeps its times, mode
 * and sleeper count under one mutex and wakes waiters on one condition variable when ticks, mode
 * or sleepers change. FILETIME and SYSTEMTIME conversions pass through Unix microseconds with
 * floor division, so instants before 1970 still split into fields in range.
 */
#include "platform/win32/clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace win32 {
namespace {

SystemClock systemClock;
std::atomic<Clock*> activeClock{nullptr};

constexpr int64_t kFileTimeEpochOffsetSeconds = 11644473600;  // 1601-01-01 to 1970-01-01
constexpr int64_t kTicksPerMicro = 10;

// Rounds toward negative infinity, unlike built-in division: floorDiv(-1, 1000000) is -1 (0 minus
// one, as the remainder is nonzero and the signs differ), so a microsecond before 1970 falls in
// second -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Counts years from March so a leap day ends a year; for 1970-01-01, y becomes 1969, era 4,
    // yoe 369, doy 306, doe 135080, and 4*146097 + 135080 = 719468, which the last line subtracts
    // to give 0.
    y -= m <= 2;
    const int64_t era = floorDiv(y, 400);
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(unsigned y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

void fillSystemTime(const std::tm& tm, int64_t micros, SYSTEMTIME* out) {
    out->wYear = static_cast<uint16_t>(tm.tm_year + 1900);
    out->wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
    out->wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    out->wDay = static_cast<uint16_t>(tm.tm_mday);
    out->wHour = static_cast<uint16_t>(tm.tm_hour);
    out->wMinute = static_cast<uint16_t>(tm.tm_min);
    out->wSecond = static_cast<uint16_t>(tm.tm_sec);
    // Milliseconds within the second from floored divisions, so micros -1 gives -1 - (-1)*1000 =
    // 999 rather than a negative count.
    out->wMilliseconds = static_cast<uint16_t>(floorDiv(micros, 1000) - floorDiv(micros, 1000000) * 1000);
}

// Offset of local time from UTC at `seconds`, as the clock sees it.
bool localOffset(int64_t seconds, int64_t& offset) {
    std::tm local{};
    if (!clock().toLocal(seconds, local)) return false;
    offset = local.tm_gmtoff;
    return true;
}

}  // namespace

bool Clock::toLocal(int64_t seconds, std::tm& out) {
    const time_t t = static_cast<time_t>(seconds);
    return localtime_r(&t, &out) != nullptr;
}

int64_t SystemClock::calendarMicros() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

uint64_t SystemClock::tickMillis() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void SystemClock::sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool SystemClock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                          const std::function<bool()>& ready) {
    if (ms == INFINITE) {
        cv.wait(lock, ready);
        return true;
    }
    // wait_for with a predicate returns the predicate's value at the time-out, so the result is
    // ready() as the Clock contract asks.
    return cv.wait_for(lock, std::chrono::milliseconds(ms), ready);
}

ManualClock::ManualClock(int64_t calendarSeconds, Mode mode)
    : calendarMicros_(calendarSeconds * 1000000), mode_(mode) {}

int64_t ManualClock::calendarMicros() {
    std::lock_guard lock(mutex_);
    return calendarMicros_;
}

uint64_t ManualClock::tickMillis() {
    std::lock_guard lock(mutex_);
    return tickMillis_;
}

void ManualClock::sleep(uint32_t ms) {
    std::unique_lock lock(mutex_);
    // Counted and announced before pausing, so waitForSleepers can see this thread asleep.
    ++sleepers_;
    changed_.notify_all();
    if (mode_ == Mode::Advance) {
        // A short real pause lets other threads run, so that a polling loop on a manual clock does not spin.
        lock.unlock();
        // The clock's mutex is released during the real pause so other threads can use the clock;
        // a 250 ms sleep pauses 520 microseconds, and any sleep of 1000 ms or more pauses 2020.
        std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(ms, 1000) * 2 + 20));
        lock.lock();
        calendarMicros_ += static_cast<int64_t>(ms) * 1000;
        tickMillis_ += ms;
    } else {
        const uint64_t deadline = tickMillis_ + ms;
        // Switching to Advance through setMode releases this sleeper without moving the clock.
        changed_.wait(lock, [&] { return tickMillis_ >= deadline || mode_ == Mode::Advance; });
    }
    --sleepers_;
    changed_.notify_all();
}

bool ManualClock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                          const std::function<bool()>& ready) {
    if (ready()) return true;
    // An unlimited wait is a plain condition-variable wait: it is not counted in sleepers and
    // needs a notification.
    if (ms == INFINITE) {
        cv.wait(lock, ready);
        return true;
    }
    uint64_t deadline;
    {
        std::lock_guard own(mutex_);
        deadline = tickMillis_ + ms;
        ++sleepers_;
        changed_.notify_all();
    }
    bool result = false;
    for (;;) {
        Mode mode;
        {
            std::lock_guard own(mutex_);
            // The mode is reread on each round, so a Block wait switched to Advance finishes
            // through the Advance path with its original deadline.
            mode = mode_;
        }
        if (mode == Mode::Advance) {
            // Give the notifier a moment of real time; when it does not come, the whole time-out passes.
            const auto pause = std::chrono::microseconds(std::min<uint64_t>(ms, 1000) * 2 + 20);
            result = cv.wait_for(lock, pause, ready);
            if (!result) {
                std::lock_guard own(mutex_);
                if (tickMillis_ < deadline) {
                    // Jumps both times to the deadline unless another thread already moved ticks
                    // past it; with ms 5000 and ticks 1000000, ticks become 1005000.
                    calendarMicros_ += static_cast<int64_t>(deadline - tickMillis_) * 1000;
                    tickMillis_ = deadline;
                }
            }
            break;
        }
        // Block: poll the clock in short real slices; a notification wakes the waiter at once.
        result = cv.wait_for(lock, std::chrono::milliseconds(1), ready);
        if (result) break;
        std::lock_guard own(mutex_);
        if (tickMillis_ >= deadline) break;
    }
    // A wait that ended on the deadline still reports a condition that became true at the last
    // moment; lock is held here.
    result = result || ready();
    std::lock_guard own(mutex_);
    --sleepers_;
    changed_.notify_all();
    return result;
}

bool ManualClock::toLocal(int64_t seconds, std::tm& out) {
    std::optional<int32_t> offset;
    {
        std::lock_guard lock(mutex_);
        offset = utcOffset_;
    }
    if (!offset) return Clock::toLocal(seconds, out);
    // Shifting the seconds by the offset and reading them as UTC gives local fields: offset 3600
    // turns second 0 into 01:00 on 1970-01-01.
    const time_t t = static_cast<time_t>(seconds + *offset);
    if (gmtime_r(&t, &out) == nullptr) return false;
    // Set so localOffset reads the fixed offset back; daylight saving never applies.
    out.tm_gmtoff = *offset;
    out.tm_isdst = 0;
    return true;
}

void ManualClock::advance(uint64_t ms) {
    std::lock_guard lock(mutex_);
    calendarMicros_ += static_cast<int64_t>(ms) * 1000;
    tickMillis_ += ms;
    changed_.notify_all();
}

void ManualClock::setCalendarSeconds(int64_t seconds) { setCalendarMicros(seconds * 1000000); }

void ManualClock::setCalendarMicros(int64_t micros) {
    std::lock_guard lock(mutex_);
    calendarMicros_ = micros;
}

void ManualClock::setTickMillis(uint64_t ticks) {
    std::lock_guard lock(mutex_);
    tickMillis_ = ticks;
    changed_.notify_all();
}

void ManualClock::setUtcOffset(std::optional<int32_t> seconds) {
    std::lock_guard lock(mutex_);
    utcOffset_ = seconds;
}

void ManualClock::setMode(Mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
    changed_.notify_all();
}

int ManualClock::sleepers() {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

bool ManualClock::waitForSleepers(int count, uint32_t realTimeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(realTimeoutMs),
                             [&] { return sleepers_ >= count; });
}

Clock& clock() {
    Clock* c = activeClock.load(std::memory_order_acquire);
    // A null pointer means no clock is installed; the acquire load pairs with the release stores
    // that install one.
    return c != nullptr ? *c : systemClock;
}

void setClock(Clock* c) { activeClock.store(c, std::memory_order_release); }

// exchange returns the clock that was active, so nested scopes restore their predecessors in
// reverse order.
ScopedClock::ScopedClock(Clock& c) : previous_(activeClock.exchange(&c, std::memory_order_acq_rel)) {}
ScopedClock::~ScopedClock() { activeClock.store(previous_, std::memory_order_release); }

// Floor division keeps micros -1 in second -1 rather than 0.
int64_t time64() { return floorDiv(clock().calendarMicros(), 1000000); }
// Keeps the low 32 bits, so 2^32 + 5 ms reads as 5, matching the Windows wrap.
uint32_t GetTickCount() { return static_cast<uint32_t>(clock().tickMillis()); }
uint64_t GetTickCount64() { return clock().tickMillis(); }
void Sleep(uint32_t ms) { clock().sleep(ms); }

bool waitUntil(const std::function<bool()>& done, int64_t deadline, uint32_t pollMilliseconds) {
    for (;;) {
        if (done()) return true;
        // Only a time strictly past the deadline ends the wait; on a ManualClock in Advance mode
        // each Sleep moves time forward, which lets the loop end.
        if (time64() > deadline) return false;
        Sleep(pollMilliseconds);
    }
}

bool localTime(int64_t seconds, std::tm& out) { return clock().toLocal(seconds, out); }

bool utcTime(int64_t seconds, std::tm& out) {
    const time_t t = static_cast<time_t>(seconds);
    return gmtime_r(&t, &out) != nullptr;
}

void GetSystemTime(SYSTEMTIME* out) {
    const int64_t micros = clock().calendarMicros();
    std::tm tm{};
    utcTime(floorDiv(micros, 1000000), tm);
    fillSystemTime(tm, micros, out);
}

void GetLocalTime(SYSTEMTIME* out) {
    const int64_t micros = clock().calendarMicros();
    std::tm tm{};
    if (!localTime(floorDiv(micros, 1000000), tm)) utcTime(floorDiv(micros, 1000000), tm);
    fillSystemTime(tm, micros, out);
}

int64_t fileTimeToUnixMicros(const FILETIME& ft) {
    const int64_t ticks =
        static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    // Ticks are 100 ns, so dividing by 10 gives microseconds; 116444736000000000 ticks, the 1970
    // epoch, gives 0.
    return floorDiv(ticks, kTicksPerMicro) - kFileTimeEpochOffsetSeconds * 1000000;
}

FILETIME unixMicrosToFileTime(int64_t micros) {
    const uint64_t ticks =
        static_cast<uint64_t>((micros + kFileTimeEpochOffsetSeconds * 1000000) * kTicksPerMicro);
    return FILETIME{static_cast<uint32_t>(ticks), static_cast<uint32_t>(ticks >> 32)};
}

void GetSystemTimeAsFileTime(FILETIME* out) { *out = unixMicrosToFileTime(clock().calendarMicros()); }

bool FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out) {
    // A set top bit would make the tick count negative as a signed 64-bit value, so it is
    // rejected.
    if (in == nullptr || out == nullptr || (in->dwHighDateTime & 0x80000000u)) return false;
    const int64_t micros = fileTimeToUnixMicros(*in);
    std::tm tm{};
    if (!utcTime(floorDiv(micros, 1000000), tm)) return false;
    fillSystemTime(tm, micros, out);
    return true;
}

bool SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out) {
    if (in == nullptr || out == nullptr) return false;
    const SYSTEMTIME& s = *in;
    // Checks the day against the month's real length, so 29 February passes only in leap years;
    // wDayOfWeek is ignored.
    if (s.wYear < 1601 || s.wYear > 30827 || s.wMonth < 1 || s.wMonth > 12 || s.wDay < 1 ||
        s.wDay > daysInMonth(s.wYear, s.wMonth) || s.wHour > 23 || s.wMinute > 59 || s.wSecond > 59 ||
        s.wMilliseconds > 999) {
        return false;
    }
    const int64_t days = daysFromCivil(s.wYear, s.wMonth, s.wDay);
    const int64_t seconds = days * 86400 + s.wHour * 3600 + s.wMinute * 60 + s.wSecond;
    *out = unixMicrosToFileTime(seconds * 1000000 + s.wMilliseconds * 1000);
    return true;
}

bool FileTimeToLocalFileTime(const FILETIME* in, FILETIME* out) {
    if (in == nullptr || out == nullptr) return false;
    const int64_t micros = fileTimeToUnixMicros(*in);
    int64_t offset = 0;
    // The offset in force at the UTC instant is added: with 3600, 00:00 UTC becomes 01:00 local.
    if (!localOffset(floorDiv(micros, 1000000), offset)) return false;
    *out = unixMicrosToFileTime(micros + offset * 1000000);
    return true;
}

bool LocalFileTimeToFileTime(const FILETIME* in, FILETIME* out) {
    if (in == nullptr || out == nullptr) return false;
    const int64_t micros = fileTimeToUnixMicros(*in);
    int64_t offset = 0;
    if (!localOffset(floorDiv(micros, 1000000), offset)) return false;
    *out = unixMicrosToFileTime(micros - offset * 1000000);
    return true;
}

}  // namespace win32
