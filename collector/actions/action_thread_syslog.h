#pragma once
// The syslog action: sends every event-log record of the envelopes queued for it as one syslog line over UDP
// (CUdp) or TCP (CSyslogTCP), in the plain format (SyslogFormat 0: prefix and delimited fields) or the
// tab-separated event-log format (1). Priority = facility (by the record's log, from the facility mapping) x
// 8
// + severity (by the record's type).
//   Pace: the base's. An arrival never starts a pass and no delivery is counted, so the worker sleeps its
//     whole polling interval between passes, and each pass sends what the interval gathered on one
//     connection (TCP) or socket (UDP).
//   connect (every pass): opens the UDP socket or the TCP connection that SyslogUseTCP selects now (the
//     sender is made anew when the setting changed); disconnect closes it. Settings that name no receiver
//     because a value was missing (event 101) ask nobody: the failure line names that value, and no target
//     (no port or protocol the reading never got to).
//   processItem: sends the records not yet marked processed and marks each one sent. A receiver that fails
//     (a TCP send that fails or times out, which also closes the connection; a UDP receiver that refuses)
//     ends the pass (connectionLost_) and the envelope waits for the next one with only the missing records,
//     expired or not. A record that cannot be sent for a reason of its own (a UDP line larger than any
//     datagram) is left out: its processed flag stays false, the other records go on, and it fails neither
//     the envelope nor the pass (no pause); one level-1 line names the action, the target and the record.
//     A stop ends the pass between records and ends a wait for the receiver at once.
// A line never holds a CR, LF or zero character of its own (each becomes a blank; a record is exactly one
// line on the wire) and ends with CR LF. Worker-thread operations run under configLock_ and read the settings
// there.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "collector/actions/action_thread.h"
#include "collector/actions/c_tcp.h"
#include "collector/actions/c_udp.h"

namespace dorvane::velmora::collector {

class ActionThreadSyslog : public ActionThread {
  public:
    ActionThreadSyslog(logging::LoggingFile& log, const configuration::ActionConfig& config, bool withBackup);
    ~ActionThreadSyslog() override;

    bool connect() override;
    bool isConnected() override { return true; }
    bool processItem(QueuedEnvelope& item) override;
    void disconnect() override;

    // The line of `record` without its CR LF (format 0, 1; any other format gives the empty text). A format-1
    // line takes the next line number.
    std::string formatSyslogLine(const PBEventLog& record, const std::string& prefix, int32_t format);
    // facility x 8 + severity.
    uint16_t syslogPriority(const std::string& logName, int32_t type);
    // Application 0, Security 1, System 2, Directory Service 3, File Replication 4, DNS Server 5, by the
    // first one or two letters in either case; 0 for anything else.
    static int32_t eventLogClass(const std::string& logName);

  protected:
    void settingsApplied() override;
    std::string deliveryTarget() override;

  private:
    bool sendEvent(const PBEventLog& record, const std::string& group, const std::string& ipAddress);
    // Record `index` of `envelope` could not be sent for a reason of its own: logged once.
    void leaveOut(const PBData& envelope, int index);
    // Makes the sender of the protocol the settings name now (and drops the other).
    void ensureSender();
    // The settings name no receiver: a value of it was missing in the registry (event 101).
    bool receiverUnnamed() const;

    std::unique_ptr<CUdp> udpSender_;
    std::unique_ptr<CSyslogTCP> tcpSender_;
    uint32_t lineCounter_ = 1;
    // The records left out lately (host, sequence, index, record number), so that one is logged once.
    static constexpr size_t kLeftOutMemory = 256;
    std::deque<std::string> leftOut_;
};

}  // namespace dorvane::velmora::collector
