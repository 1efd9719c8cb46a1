#pragma once
// The time seam. Every reading of the calendar time, the tick count and every sleep or timed wait that
// behaviour depends on goes through the process-wide Clock, so that tests can put a ManualClock in its place
// and let minutes of polling, watching and expiry pass in milliseconds.
//
//   clock()            the active clock (the SystemClock unless a test installed another); thread-safe.
//   ScopedClock        installs a clock for a scope (tests); the clock must outlive the scope and every
//   thread
//                      that may still read it.
//   time64             calendar seconds since 1970-01-01 UTC (what _time64 gives).
//   waitUntil          polls a condition on the clock until it holds or a calendar deadline passes.
//   GetTickCount       monotonic milliseconds, 32 bits, wrapping after 49.7 days; GetTickCount64 does not
//   wrap. Sleep              sleeps through the clock; waitFor waits on a condition variable with a time-out
//   in clock
//                      time (sync primitives build on it). INFINITE waits without a limit.
//   localTime/utcTime  thread-safe calendar conversions; local time follows the clock (ManualClock can fix
//   the
//                      offset from UTC so tests do not depend on the machine's time zone).
//   GetLocalTime, GetSystemTime, GetSystemTimeAsFileTime and the FILETIME/SYSTEMTIME conversions as on
//   Windows.

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>

namespace win32 {

inline constexpr uint32_t INFINITE = 0xFFFFFFFF;

class Clock {
  public:
    virtual ~Clock() = default;
    // Calendar time: microseconds since 1970-01-01 00:00:00 UTC.
    virtual int64_t calendarMicros() = 0;
    // Monotonic milliseconds since an arbitrary start (never goes back; unaffected by calendar changes).
    virtual uint64_t tickMillis() = 0;
    // Lets `ms` milliseconds of this clock pass on the calling thread.
    virtual void sleep(uint32_t ms) = 0;
    // Waits on `cv` (with `lock` held on entry and on return) until `ready()` or until `ms` milliseconds of
    // this clock have passed; INFINITE waits without a limit. Returns ready(). The notifier must change the
    // state under the same mutex, as for any condition variable.
    virtual bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                         const std::function<bool()>& ready) = 0;
    // Local calendar fields of `seconds`; false when the conversion fails.
    virtual bool toLocal(int64_t seconds, std::tm& out);
};

// The machine's clocks: CLOCK_REALTIME, CLOCK_MONOTONIC (so ticks count from boot, as on Windows), real
// sleeps, the process time zone.
class SystemClock final : public Clock {
  public:
    int64_t calendarMicros() override;
    uint64_t tickMillis() override;
    void sleep(uint32_t ms) override;
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& ready) override;
};

// A clock for tests. Calendar time and ticks move only when told to: advance() moves both;
// setCalendarSeconds() moves only the calendar (like a wall-clock change); setTickMillis() sets the tick
// count (e.g. near 2^32 to test the wrap). Sleeps and timed waits follow the mode:
//   Advance (default): the sleeper moves the clock forward by its own time and returns almost at once (after
//   a
//     real pause of about 2 us per clock millisecond, at most 2 ms, so polling loops do not spin); a timed
//     wait that is not notified within that pause moves the clock to its deadline and times out. Suits tests
//     where one thread polls or waits: ten seconds of 250 ms polls take about 20 ms.
//   Block: a sleeper or timed waiter waits until other threads (the test) advance the clock past its
//   deadline;
//     a waiter still wakes when notified. Suits tests that must control exactly when time passes; sleepers()
//     tells how many threads are waiting on the clock, so a test can advance once a worker is asleep.
// All members are thread-safe.
class ManualClock final : public Clock {
  public:
    enum class Mode { Advance, Block };
    explicit ManualClock(int64_t calendarSeconds = 1700000000, Mode mode = Mode::Advance);

    int64_t calendarMicros() override;
    uint64_t tickMillis() override;
    void sleep(uint32_t ms) override;
    bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& ready) override;
    bool toLocal(int64_t seconds, std::tm& out) override;

    void advance(uint64_t ms);
    void advanceSeconds(uint64_t seconds) { advance(seconds * 1000); }
    void setCalendarSeconds(int64_t seconds);
    void setCalendarMicros(int64_t micros);
    void setTickMillis(uint64_t ticks);
    // Local time = UTC + offset; without it the process time zone is used.
    void setUtcOffset(std::optional<int32_t> seconds);
    void setMode(Mode mode);
    // Threads currently sleeping or in a timed wait on this clock.
    int sleepers();
    // Waits (in real time, up to `realTimeoutMs`) until at least `count` threads sleep on this clock.
    bool waitForSleepers(int count, uint32_t realTimeoutMs = 10000);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int64_t calendarMicros_;
    uint64_t tickMillis_ = 1000000;
    std::optional<int32_t> utcOffset_;
    Mode mode_;
    int sleepers_ = 0;
};

Clock& clock();
// Installs `clock` as the process clock (nullptr: back to the system clock). Prefer ScopedClock.
void setClock(Clock* clock);

class ScopedClock {
  public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    Clock* previous_;
};

// Calendar seconds since 1970 UTC, from the clock.
int64_t time64();
inline int64_t _time64(int64_t* out) {
    const int64_t t = time64();
    if (out != nullptr) *out = t;
    return t;
}
uint32_t GetTickCount();
uint64_t GetTickCount64();
void Sleep(uint32_t ms);
// Asks `done` until it answers true (returns true) or until the calendar time (time64) is past `deadline`
// (returns false), sleeping `pollMilliseconds` of the clock between two questions; `done` is asked first,
// so a wait whose condition already holds does not sleep. For waits that have no wake-up of their own: where
// a notifier exists, wait on it (waitFor) instead.
bool waitUntil(const std::function<bool()>& done, int64_t deadline, uint32_t pollMilliseconds);
// Clock-time wait on a condition variable; see Clock::waitFor.
inline bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                    const std::function<bool()>& ready) {
    return clock().waitFor(cv, lock, ms, ready);
}

// Thread-safe conversions of calendar seconds (localtime_r/gmtime_r semantics, the local one through the
// clock).
bool localTime(int64_t seconds, std::tm& out);
bool utcTime(int64_t seconds, std::tm& out);

struct SYSTEMTIME {
    uint16_t wYear;
    uint16_t wMonth;      // 1..12
    uint16_t wDayOfWeek;  // 0 = Sunday
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};
// 100-nanosecond intervals since 1601-01-01 UTC.
struct FILETIME {
    uint32_t dwLowDateTime;
    uint32_t dwHighDateTime;
};

void GetSystemTime(SYSTEMTIME* out);
void GetLocalTime(SYSTEMTIME* out);
void GetSystemTimeAsFileTime(FILETIME* out);
bool FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out);
bool SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out);
bool FileTimeToLocalFileTime(const FILETIME* in, FILETIME* out);
bool LocalFileTimeToFileTime(const FILETIME* in, FILETIME* out);

// FILETIME <-> microseconds since 1970 UTC.
int64_t fileTimeToUnixMicros(const FILETIME& ft);
FILETIME unixMicrosToFileTime(int64_t micros);

}  // namespace win32
