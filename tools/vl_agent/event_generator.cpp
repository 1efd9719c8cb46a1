/*
 * Builds one Windows-like event-log record per call. It draws a kind from a fixed table, then
 * draws the message length, user, filter, opcode, binary data, insertion strings and rescan flag,
 * in that fixed order, from the caller's random source. Only the record number is state of the
 * generator. Everything else comes from the kind, the draws and the given time, so the same seed
 * and call order give the same records.
 */
#include "tools/vl_agent/event_generator.h"

#include <cstdio>
#include <ctime>
#include <vector>

#include "tools/vl_agent/item_filler.h"

namespace dorvane::velmora::vlagent {

namespace {

// One row of the table: the fixed fields of a record and how many random insertion strings it
// gets. An empty category is left unset in the record.
struct EventKind {
    const char* log;
    const char* source;
    int32_t eventId;
    int32_t severity;
    const char* category;
    const char* text;  // the start of the message; the rest is filled with words up to a drawn length
    int insertionStrings;
};

const std::vector<EventKind> kKinds = {
    {"System", "Service Control Manager", 7036, 4, "",
     "The Windows Update service entered the running state.", 2},
    {"System", "Service Control Manager", 7031, 1, "",
     "The Print Spooler service terminated unexpectedly. It has done this 1 time(s).", 3},
    {"System", "disk", 7, 1, "", "The device, \\Device\\Harddisk0\\DR0, has a bad block.", 1},
    {"System", "Microsoft-Windows-Kernel-Power", 41, 128, "(63)",
     "The system has rebooted without cleanly shutting down first.", 5},
    {"Application", "Application Error", 1000, 1, "(100)",
     "Faulting application name: app.exe, version: 1.0.0.0, time stamp: 0x5f3e2b1c", 4},
    {"Application", "MsiInstaller", 11707, 4, "",
     "Product: Example Tools -- Installation completed successfully.", 1},
    {"Application", "Velmora", 12150, 4, "Screenshot", "Screen capture of the console session.", 0},
    {"Security", "Microsoft-Windows-Security-Auditing", 4624, 8, "Logon",
     "An account was successfully logged on.", 5},
    {"Security", "Microsoft-Windows-Security-Auditing", 4625, 16, "Logon", "An account failed to log on.", 5},
    {"Setup", "Microsoft-Windows-Servicing", 2, 4, "(1)",
     "Package KB5034441 was successfully changed to the Installed state.", 2},
    {"Application", "VSS", 8193, 2, "", "Volume Shadow Copy Service error: Unexpected error calling routine.",
     2},
};

const std::vector<std::string> kUsers = {"NT AUTHORITY\\SYSTEM", "NT AUTHORITY\\NETWORK SERVICE",
                                         "CORP\\alice", "CORP\\svc-backup"};

// Formats the time in UTC, zero-padded, as year-month-day hours:minutes:seconds.
std::string displayTime(int64_t unixTime) {
    const time_t t = time_t(unixTime);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

size_t messageLength(AgentRandom& random) {
    // Most event texts are short; a few (crash reports, audit records) run to kilobytes.
    return random.chance(90) ? size_t(random.range(120, 700)) : size_t(random.range(1500, 6000));
}

}  // namespace

void EventGenerator::make(PBEventLog& event, AgentRandom& random, int64_t unixTime) {
    // The kind is the first draw of every record; adding or reordering draws here shifts all later
    // values for the same seed.
    const EventKind& kind = random.pick(kKinds);
    event.Clear();
    event.set_severity(kind.severity);
    event.set_log(kind.log);
    // Record numbers rise by one per record across every envelope built with this generator,
    // starting from the number drawn at construction.
    event.set_eventnumber(nextRecordNumber_++);
    event.set_eventid(kind.eventId);
    event.set_source(kind.source);
    std::string message = kind.text;
    const size_t length = messageLength(random);
    // The table text is kept whole and padded, after a CRLF, with random text for the shortfall to
    // the drawn length. A table text already at least that long gets no padding and is never cut.
    if (message.size() < length) message += "\r\n" + random.text(length - message.size());
    event.set_message(message);
    event.set_computer(computer_);
    if (*kind.category) event.set_category(kind.category);
    if (random.chance(70)) event.set_user(random.pick(kUsers));
    event.set_filter(random.chance(50) ? "All errors and warnings" : "Security audit");
    setTimestamp(*event.mutable_datetimeutc(), unixTime);
    event.set_strdatetime(displayTime(unixTime));
    if (random.chance(30)) event.set_opcode("Info");
    // The screenshot kind (identifier 12150) always carries 2000 to 8000 random bytes. Any other
    // kind gets 8 to 256 bytes only when chance(5) succeeds.
    const bool ownImage = kind.eventId == 12150;
    if (ownImage || random.chance(5))
        event.set_binary(
            random.bytes(ownImage ? size_t(random.range(2000, 8000)) : size_t(random.range(8, 256))));
    for (int i = 0; i < kind.insertionStrings; ++i)
        event.add_insertionstrings(random.text(size_t(random.range(3, 40))));
    if (random.chance(3)) event.set_isrescan(true);
    event.set_eventlogpackage("Default event-log package");
}

}  // namespace dorvane::velmora::vlagent
