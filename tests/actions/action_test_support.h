// Action settings and event-log records for the action tests.
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "configuration/actions/action_config.h"
#include "libs/protocol/queued_envelope.h"
#include "pb_main.pb.h"

namespace action_test {

using dorvane::velmora::PBData;

// Runs processItem as the worker does, on the action's own item made from `envelope`, and leaves the item's
// processed flags in `envelope`, so a test can look at them and hand the envelope to the next pass.
template <typename Action>
bool processEnvelope(Action& action, PBData& envelope) {
    // The envelope is moved into the item and stays moved-from until the assignment below refills
    // it.
    dorvane::velmora::QueuedEnvelope item(std::move(envelope));
    const bool ok = action.processItem(item);
    PBData scratch;
    // The item's standalone copy, built with a scratch message, carries the processed flags that
    // processItem set back to the caller.
    envelope = item.standalone(scratch);
    return ok;
}

// Every config built here has the collector on and a zero polling interval. The uuid's last byte
// is the type, so configs of different types differ and configs of the same type share a uuid.
inline dorvane::velmora::configuration::ActionConfig baseConfig(int32_t type, const char* name) {
    dorvane::velmora::configuration::ActionConfig config;
    config.type = type;
    config.name = name;
    config.use_collector = true;
    config.polling_interval = 0;
    config.uuid = boost::uuids::uuid{
        {0x1e, 0x0c, 0x0a, 0x10, 0, 0, 0x40, 0, 0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(type)}};
    return config;
}

struct SyslogOptions {
    // The defaults describe a UDP sender on port 514 with a "|" delimiter.
    uint16_t port = 514;
    int32_t useTcp = 0;
    int32_t format = 0;
    std::string delimiter = "|";
    std::string prefix = "velmora";
    bool utf8 = false;
    int32_t criticality = 0;
};

inline dorvane::velmora::configuration::ActionConfig syslogConfig(const SyslogOptions& o) {
    auto config = baseConfig(2, "Syslog");
    auto s = std::make_shared<dorvane::velmora::configuration::ActionSyslog>();
    // The host is fixed as the local machine, so a test only needs a listener on the chosen port.
    s->SyslogHost = "127.0.0.1";
    s->SyslogPort = o.port;
    s->SyslogPrefix = QString::fromStdString(o.prefix);
    // Prefix and delimiter are set in both their QString and std::string forms, so whichever form
    // the action reads gives the same text.
    s->prefixText = o.prefix;
    s->SyslogDelimiter = QString::fromStdString(o.delimiter);
    s->delimiterText = o.delimiter;
    // An empty delimiter gives the character '\0'; otherwise its first character is used.
    s->delimiterChar = o.delimiter.empty() ? '\0' : o.delimiter[0];
    s->SyslogUseTCP = o.useTcp;
    s->SyslogFormat = o.format;
    s->SyslogSnareCriticality = o.criticality;
    s->SyslogUtf8 = o.utf8;
    s->facilityMapping = {{0, 1}, {1, 4}, {2, 0}, {3, 3}, {4, 3}, {5, 3}};
    config.syslogSettings = s;
    return config;
}

inline dorvane::velmora::configuration::ActionConfig textFileConfig(const std::string& fileName,
                                                                    int32_t textType,
                                                                    const std::string& delimiter = ";") {
    // The type is 1 and the delimiter defaults to ";"; the HTML charset is fixed to utf-8.
    auto config = baseConfig(1, "Text file");
    auto t = std::make_shared<dorvane::velmora::configuration::ActionTextFile>();
    t->TextFilename = QString::fromStdString(fileName);
    t->TextType = textType;
    t->FileDelimiter = QString::fromStdString(delimiter);
    t->htmlSettings.charset = "utf-8";
    config.textFileSettings = t;
    return config;
}

// A record with every required field: type `severity` in `log`, number `number`.
inline PBEventLog record(int32_t severity, const std::string& log, int64_t number,
                         const std::string& message) {
    // The event id, source, computer and time are fixed for every record, so records differ only
    // in the four arguments.
    PBEventLog r;
    r.set_severity(severity);
    r.set_log(log);
    r.set_eventnumber(number);
    r.set_eventid(7036);
    r.set_source("Service Control Manager");
    r.set_message(message);
    r.set_computer("srv01.example.local");
    PBDateTime* when = r.mutable_datetimeutc();
    when->set_year(2024);
    when->set_month(3);
    when->set_day(7);
    when->set_hour(9);
    when->set_minute(5);
    when->set_second(1);
    // The text form of the time matches the structured UTC fields set above.
    r.set_strdatetime("2024.03.07 09:05:01");
    return r;
}

// Host, group and address are fixed. The records are copied in the order given, so processed flags
// match them by index.
inline PBData envelope(int64_t sequenceNr, std::initializer_list<PBEventLog> records) {
    PBData e;
    e.set_hostname("wks-1");
    e.set_group("Workstations");
    e.set_ipaddress("192.0.2.7");
    e.set_sequencenr(sequenceNr);
    for (const PBEventLog& r : records) *e.add_eventlog() = r;
    return e;
}

}  // namespace action_test
