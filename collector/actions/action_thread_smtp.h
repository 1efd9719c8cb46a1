#pragma once
// The e-mail action's worker: instead of delivering envelope by envelope, a pass gathers the event-log
// records of its whole batch into as few e-mails as the settings allow. The worker looks at its queue once
// per polling interval: what arrives meanwhile waits for that pass (the base's pace; an arrival never starts
// a pass), so the send limit counts a pass's mails, not arrivals.
//   processItems (the worker, under configLock_ for the whole pass, so the backup replay's probe never runs
//     beside it): groups the envelopes by host (ascending), resolves the settings per host (variables in the
//     server names and recipients; agent values cannot change the addresses, see address_variables.h),
//     connects once per run of hosts whose resolved mail settings agree, feeds every record not yet processed
//     to the e-mail client and submits at SmtpLimit, before a record with its own subject or body, when the
//     settings change and at the end. Records of mails the server took are marked processed (a mail goes
//     to the recipients the server accepts; those it refused are named in event 502); those of a mail that
//     was refused or could not be sent stay unprocessed, whatever later mails of the pass do. An envelope
//     with records left comes back to the queue with isRetry set while its timestampExpire lies ahead, and
//     is dropped otherwise. A server that cannot be reached, or that refuses or fails a mail, costs only the
//     hosts whose mail goes to it: the pass goes on with the other hosts, and what it could not mail is tried
//     again by the next pass, after the worker's sleep (no pause of its own). Mailed records do not count as
//     delivered (deliveredCount_), so a pass, however long, is followed by the polling interval. Other kinds
//     of data are ignored; an envelope without event-log records is consumed. A stop ends the pass after the
//     current host: the pending mail is still submitted.
//   Stop: the stop's request (interruptDelivery) ends a connection's setup at once, through the interrupt the
//     mail components offer to any thread (MailStop); a mail under way, and the pending mail the pass still
//     submits, get MailStop's grace of a few seconds to reach the server, and what is not sent by its end is
//     cut. The pass then ends without waiting for the server's QUIT, so its unsent records reach the backup
//     file within the stop's time limit and are mailed after the restart. The worker releases the client
//     (and its private temporary folder) on its own thread when it ends.
//   The action log: when logActivityEnabled, each submitted mail gives, per host, one envelope of action
//     triggers (one per mailed record, its time local or UTC as the configuration says), dispatched to the
//     action at position log_activity. It needs setActionLog; without it nothing is logged.
// connect answers true (the pass connects itself), processItem does nothing; isConnected is the client's.
// Every pass ends with the client disconnected and reset.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "collector/actions/action_thread.h"
#include "collector/actions/email_client.h"
#include "collector/actions/mail_stop.h"
#include "collector/ingest/packet_dispatcher.h"

namespace dorvane::velmora::configuration {
class ConfigurationVelmora;
}

namespace dorvane::velmora::collector {

// The envelope of one host's action-log records: a PBData with the host fields and the one action it is
// for; addTrigger appends a record (and its processed flag).
class ActionTriggerEnvelope {
  public:
    ActionTriggerEnvelope(const std::string& hostname, const std::string& group, const std::string& actionId,
                          bool useUtcTime, const std::string& productType = {},
                          const std::string& ipAddress = {}, const std::string& hostnameFqdn = {},
                          const std::string& hostnameAlias = {});

    void addTrigger(int64_t time, const std::string& actionName, const std::string& recipients, int32_t type,
                    const std::string& package, const std::string& filter, const std::string& eventlog,
                    int32_t eventId, const std::string& eventSource, int64_t eventRecordId);

    int32_t triggerCount() const { return data_.actiontriggers_size(); }
    PBData& data() { return data_; }

  private:
    PBData data_;
    bool useUtcTime_;
};

class ActionThreadSmtp : public ActionThread {
  public:
    // Action-log envelopes get this long before they expire, as envelopes an agent sent without an expiry.
    static constexpr int64_t kActionLogExpirySeconds = 1800;

    ActionThreadSmtp(logging::LoggingFile& log, const configuration::ActionConfig& config, bool withBackup);
    ~ActionThreadSmtp() override;

    // Where action-log envelopes go and where the target action and the time zone come from. Set by the owner
    // before the threads start; both outlive the thread.
    void setActionLog(PacketDispatcher* dispatcher, const configuration::ConfigurationVelmora* configuration);

    bool connect() override { return true; }
    bool isConnected() override;
    int32_t processItems(std::list<QueuedEnvelope>& items) override;
    bool processItem(QueuedEnvelope&) override { return true; }
    void disconnect() override;

    // The action's settings with the variables of `envelope`'s host resolved (under configLock_). Called once
    // per host of a pass, before its records (virtual so that tests can act between hosts).
    virtual configuration::ActionConfig resolveSmtpServerVariables(const PBData& envelope);

    // The client (present after the first pass); tests point its direct delivery at their own peers.
    EmailClient* emailClient() { return emailClient_.get(); }

  protected:
    void doWork() override;
    void interruptDelivery() override;

  private:
    // The envelopes of one host in batch order, with the state of each record: 0 not handled, 1 in the mail
    // being assembled, 2 in a submitted mail, 3 and its action-log record made.
    struct HostGroup {
        std::vector<QueuedEnvelope> envelopes;
        std::vector<std::vector<int32_t>> states;
    };
    using EnvelopesByHost = std::map<std::string, HostGroup>;
    // A record in state 1: record `record` of envelope `envelope` of `group`.
    struct InMail {
        HostGroup* group;
        size_t envelope;
        size_t record;
    };

    // Submits the mail under assembly; on success its records become submitted (markSubmitted), else they
    // stay in state 1 (unprocessed) and the pass counts as failed.
    bool submit(const configuration::ActionConfig& settings);

    // The records of inMail_ become submitted, get their action-log records, and inMail_ is emptied.
    void markSubmitted(const configuration::ActionConfig& settings);
    // One action-log envelope per host of inMail_ (which are in state 2), in batch order; they become 3.
    void processActionLogTriggers(const configuration::ActionConfig& settings);
    // Formats record `event` with the client's formatter (or takes its own body) and appends it.
    void appendEvent(const PBEventLog& event, const configuration::ActionSmtp& smtp);

    std::unique_ptr<EmailClient> emailClient_;
    // The importance of the mail under assembly: 0 none, 1 low, 2 high (the client forgets it on submit).
    int32_t importance_ = 0;
    // The settings of the running pass, taken once at its start.
    configuration::ActionConfig passSettings_;
    PacketDispatcher* actionLogDispatcher_ = nullptr;
    const configuration::ConfigurationVelmora* configuration_ = nullptr;
    int64_t actionLogSequence_ = 0;
    // Every record of the pass set to 1 and not yet submitted, in the order they were added, which is batch
    // order (host, envelope, record), so one host's records are one run. A submit touches just these instead
    // of every state of the batch: while the threshold holds a mail back, each further record submits again.
    std::vector<InMail> inMail_;
    // Lets a stop end the client's SMTP operation; lives as long as the thread object.
    MailStop mailStop_;
};

}  // namespace dorvane::velmora::collector
