/*
 * Sends queued event envelopes as email and returns the ones it could not send to the queue.
 * processItems groups the taken envelopes by hostname and resolves the mail settings for each
 * host. It packs events into mails through the shared EmailClient, and submits whenever the
 * settings change, an event overrides the subject or body, or the per-mail limit is reached. Each
 * record carries a state: 0 untouched, 1 in the mail being built, 2 submitted, 3 also reported to
 * the action log. After the pass, records at state 2 or higher are marked processed and
 * unfinished, unexpired envelopes are requeued as retry copies. configLock_ is held for the whole
 * pass, and isConnected and disconnect take the same lock.
 */
#include "collector/actions/action_thread_smtp.h"

#include <algorithm>
#include <string>

#include "collector/actions/address_variables.h"
#include "collector/formatters/variable_expansion.h"
#include "common/debug_names.h"
#include "common/log_escape.h"
#include "common/string_helpers.h"
#include "configuration/configuration_velmora.h"
#include "libs/protocol/pb_datetime_builder.h"
#include "libs/protocol/processed_flags.h"
#include "libs/protocol/queued_envelope.h"
#include "platform/win32/clock.h"

namespace dorvane::velmora::collector {

namespace {

using Names = logging::DebugNames<"dorvane::velmora::collector::ActionThreadSmtp">;
constexpr std::string_view kProcessItems = Names::of<"processItems">;
constexpr std::string_view kResolve = Names::of<"resolveSmtpServerVariables">;
constexpr std::string_view kActionLog = Names::of<"processActionLogTriggers">;

// Empty settings stand in when an action has none, so callers can read and compare them without a
// null check.
const configuration::ActionSmtp kNoSmtpSettings{};

const configuration::ActionSmtp& smtpOf(const configuration::ActionConfig& settings) {
    return settings.smtpSettings ? *settings.smtpSettings : kNoSmtpSettings;
}

// Severities: critical 128, error 1, audit failure 16 make a mail important; information 4 and audit
// success 8 make it unimportant, unless it is important already.
int32_t importanceOf(int32_t severity) {
    // A result of 0 leaves the mail's current importance as it is; the caller only applies
    // non-zero results.
    switch (severity) {
        case 128:
        case 1:
        case 16:
            return 2;
        case 4:
        case 8:
            return 1;
        default:
            return 0;
    }
}
}  // namespace

ActionTriggerEnvelope::ActionTriggerEnvelope(const std::string& hostname, const std::string& group,
                                             const std::string& actionId, bool useUtcTime,
                                             const std::string& productType, const std::string& ipAddress,
                                             const std::string& hostnameFqdn,
                                             const std::string& hostnameAlias)
    : useUtcTime_(useUtcTime) {
    // Hostname and group are always set; the four optional fields are only set when non-empty, so
    // absent values stay unset in the message rather than set to "".
    data_.set_hostname(hostname);
    data_.set_group(group);
    if (!hostnameFqdn.empty()) data_.set_hostnamefqdn(hostnameFqdn);
    if (!hostnameAlias.empty()) data_.set_hostnamealias(hostnameAlias);
    if (!ipAddress.empty()) data_.set_ipaddress(ipAddress);
    if (!productType.empty()) data_.set_producttype(productType);
    // The envelope names exactly one action, the target action id, and every trigger added later
    // is addressed to it.
    data_.add_action(actionId);
}

void ActionTriggerEnvelope::addTrigger(int64_t time, const std::string& actionName,
                                       const std::string& recipients, int32_t type,
                                       const std::string& package, const std::string& filter,
                                       const std::string& eventlog, int32_t eventId,
                                       const std::string& eventSource, int64_t eventRecordId) {
    // One processed flag is added per trigger, so flags and triggers stay index-aligned; each
    // starts unprocessed.
    data_.add_processed(false);
    PBActionTrigger* trigger = data_.add_actiontriggers();
    // release() hands ownership of the built timestamp to the message.
    trigger->set_allocated_timestamp(toPBDateTime(time, useUtcTime_).release());
    trigger->set_action(actionName);
    trigger->set_recipients(recipients);
    trigger->set_type(type);
    trigger->set_package(package);
    trigger->set_filter(filter);
    trigger->set_eventlog(eventlog);
    trigger->set_eventid(eventId);
    trigger->set_eventsource(eventSource);
    trigger->set_eventrecordid(eventRecordId);
}

ActionThreadSmtp::ActionThreadSmtp(logging::LoggingFile& log, const configuration::ActionConfig& config,
                                   bool withBackup)
    : ActionThread(log, config, withBackup) {}

ActionThreadSmtp::~ActionThreadSmtp() = default;

void ActionThreadSmtp::interruptDelivery() {
    // Only the first request logs and signals; later calls return at once until doWork clears the
    // stop.
    if (mailStop_.requested()) return;  // a stop is requested more than once
    log_.log(1, kProcessItems, "Stop requested, interrupting the mail server's operation");
    mailStop_.request();
}

void ActionThreadSmtp::doWork() {
    // The stop is cleared before the worker loop starts, so a request from a previous run does not
    // interrupt the first delivery of this one.
    mailStop_.clear();
    ActionThread::doWork();
    // On the worker's own thread, where the component's window lives: the client goes, and with it its
    // private temporary folder.
    win32::CriticalSectionLock guard(&configLock_);
    emailClient_.reset();
}

void ActionThreadSmtp::setActionLog(PacketDispatcher* dispatcher,
                                    const configuration::ConfigurationVelmora* configuration) {
    // Both pointers must be set for action-log triggers to be sent; with either one null,
    // processActionLogTriggers logs an error and sends nothing.
    actionLogDispatcher_ = dispatcher;
    configuration_ = configuration;
}

bool ActionThreadSmtp::isConnected() {
    // The backup replay asks under configLock_, so never while a pass uses the client.
    win32::CriticalSectionLock guard(&configLock_);
    // False when no client exists yet, which is the case before the first pass and again after
    // doWork ends.
    return emailClient_ && emailClient_->connected();
}

void ActionThreadSmtp::disconnect() {
    win32::CriticalSectionLock guard(&configLock_);
    if (emailClient_) emailClient_->disconnectServer();
}

// Returns a copy of the action settings in which each server host and the recipient list carry
// this envelope's hostname, group and IP address.
configuration::ActionConfig ActionThreadSmtp::resolveSmtpServerVariables(const PBData& envelope) {
    win32::CriticalSectionLock guard(&configLock_);
    configuration::ActionConfig result(actionConfig_);
    const std::string& hostname = envelope.hostname();
    const std::string& group = envelope.group();
    const std::string& address = envelope.ipaddress();
    // The agent's own values: escaped, so that they cannot forge a line.
    log_.logText(3, kResolve, "Hostname", escapeForLog(hostname));
    log_.logText(3, kResolve, "Group", escapeForLog(group));
    log_.logText(3, kResolve, "ipaddress", escapeForLog(address));
    // Without SMTP settings there is nothing to expand, and the copy is returned after only the
    // logging.
    if (!actionConfig_.smtpSettings) return result;
    configuration::ActionSmtp& smtp = *result.smtpSettings;
    // Each host is expanded from the unexpanded configured value, so a second call starts from the
    // same template.
    for (size_t k = 0; k < actionConfig_.smtpSettings->servers.size(); ++k)
        smtp.servers[k].host = actionConfig_.expandVariables(actionConfig_.smtpSettings->servers[k].host,
                                                             group, hostname, "", "", address);
    log_.log(4, kResolve, "recipients: " + actionConfig_.smtpSettings->SmtpRecipients);
    // The agent's values cannot change which addresses the recipients name.
    if (!hostname.empty())
        smtp.SmtpRecipients = expandAddressHostVariables(
            actionConfig_, actionConfig_.smtpSettings->SmtpRecipients, {group, hostname, "", "", address});
    log_.logText(4, kResolve, "recipients", smtp.SmtpRecipients);
    // Event variables come only from the envelope's first event record; a mail that gathers later
    // records still uses these recipients.
    if (envelope.eventlog_size() > 0)
        smtp.SmtpRecipients =
            expandAddressEventVariables(envelope.eventlog(0), smtp.SmtpRecipients, group, address);
    return result;
}

void ActionThreadSmtp::appendEvent(const PBEventLog& event, const configuration::ActionSmtp& smtp) {
    EmailClient& c = *emailClient_;
    std::string text;
    // An override body replaces the formatted event entirely. For example, "Disk full" in a
    // plain-text mail becomes "Disk full\n\n", while in HTML mode it gets "<br><br>" appended.
    if (event.has_overridebody()) {
        text = event.overridebody();
        if (smtp.isHtml()) {
            if (!endsWith(text, "<br>") && !endsWith(text, "<br>\n")) text += "<br><br>";
        } else if (!endsWith(text, "\n")) {  // "\r\n" ends in "\n" too
            text += "\n\n";
        }
    } else if (EventFormatter* f = c.formatter()) {
        f->setEvent(event);
        // Style 1 fills 8 mini slots from miniFields; any other style toggles visibility for 13
        // fields from eventFields.
        if (smtp.SmtpStyle == 1) {
            for (uint32_t k = 0; k < 8; ++k) f->setMiniSlot(k, uint16_t(smtp.miniFields[k]));
        } else {
            for (uint32_t k = 0; k < 13; ++k) f->setFieldVisible(k, smtp.eventFields[k] ? 1 : 0);
        }
        f->setNotes(event.notes().c_str());
        if (event.has_binary()) {
            // A picture travels as a file of its own, not also as a dump of its bytes.
            f->setBinaryData(std::string());
            c.attachBinaryData(event);
        } else {
            c.clearBinaryData();
        }
        // When there is no override body and no formatter, text stays empty and an empty entry is
        // still appended.
        text = f->formatEvent();
    }
    c.appendEventMessage(event.computer(), text);
}

bool ActionThreadSmtp::submit(const configuration::ActionConfig& settings) {
    importance_ = 0;  // the client starts the next mail without one
    // On failure every record in inMail_ stays at state 1, so the marking phase leaves it
    // unprocessed.
    if (!emailClient_->submit()) {
        // Refused or not sent: its records stay unprocessed and come back to the queue for the next pass,
        // whatever later mails of the pass do. A stop's interruption is no failure of the server.
        if (!emailClient_->interrupted()) passFailed_ = true;
        inMail_.clear();
        return false;
    }
    // On success the records move to state 2 and, when enabled, get their action-log triggers,
    // before inMail_ is cleared.
    markSubmitted(settings);
    return true;
}

// Returns how many records were marked processed. Records appended to a mail are tracked through
// inMail_ until submit decides their state.
int32_t ActionThreadSmtp::processItems(std::list<QueuedEnvelope>& items) {
    // Held for the whole pass, as in every action: the backup replay's probe (connect, disconnect) must never
    // use the client while a pass does. setConfig does not wait for it.
    win32::CriticalSectionLock configGuard(&configLock_);
    applyPendingSettings();
    settingsChanged_ = false;
    // One reading of the settings for the whole pass.
    passSettings_ = actionConfig_;
    // The client is created lazily and kept across passes; doWork destroys it when the worker loop
    // ends.
    if (!emailClient_) {
        emailClient_ = std::make_unique<EmailClient>(&log_);
        emailClient_->setMailStop(&mailStop_);
    }
    EmailClient& c = *emailClient_;

    // The cost of every taken item is summed up front and handed back to returnFromPass together
    // with the retries.
    size_t takenCost = 0;
    const int32_t taken = int32_t(items.size());
    EnvelopesByHost hosts;
    inMail_.clear();
    std::list<QueuedEnvelope> back;
    for (QueuedEnvelope& item : items) {
        takenCost += queuedCost(item);
        const std::string host = item.envelope().hostname();
        HostGroup& group = hosts[host];
        // Each envelope gets one state per event record, all at 0, indexed in parallel with
        // group.envelopes.
        group.states.emplace_back(size_t(item.envelope().eventlog_size()), 0);
        group.envelopes.push_back(std::move(item));
    }
    items.clear();
    log_.logNumber(3, kProcessItems, "Received items to process", taken);
    {
        win32::CriticalSectionLock guard(&queueLock_);
        inProgressCount_ = taken;  // the queue status counts them while the pass holds them
    }

    // previous holds the settings of the mail being built, and the final submit after the loop
    // uses them.
    std::unique_ptr<configuration::ActionConfig> previous;  // none: no mail settings yet
    configuration::ActionConfig current;
    bool connected = false;
    importance_ = 0;
    for (auto& [host, group] : hosts) {
        if (stopping()) break;
        log_.log(3, kProcessItems, "Process host: " + host);
        current = resolveSmtpServerVariables(group.envelopes.front().envelope());
        const configuration::ActionSmtp& smtp = smtpOf(current);
        // A host whose resolved mail settings match the previous host's keeps the open connection,
        // and its events join the same mail.
        if (!previous || !smtp.sameMailSettings(smtpOf(*previous))) {
            // A pending mail is sent with the settings it was built under, before the client
            // switches to the new host's settings.
            if (c.eventCount() > 0) {
                submit(*previous);
                c.disconnectServer();
                c.reset();
                c.setSubjectEventIndex(0);
            }
            c.reset();
            importance_ = 0;
            c.setConfig(current);
            connected = c.connect();
            // The client wrote a line per failed try, with the action, the server and the error.
            if (!connected && !c.interrupted()) passFailed_ = true;
        }
        previous = std::make_unique<configuration::ActionConfig>(current);
        if (!connected) continue;

        const PBData& firstOfGroup = group.envelopes.front().envelope();
        for (size_t i = 0; i < group.envelopes.size(); ++i) {
            QueuedEnvelope& item = group.envelopes[i];
            const PBData& envelope = item.envelope();
            log_.logNumber(3, kProcessItems, "Processing outer group", int32_t(i));
            for (int j = 0; j < envelope.eventlog_size(); ++j) {
                log_.logNumber(3, kProcessItems, "Processing event item", j);
                if (isProcessed(item, j)) continue;
                const PBEventLog& event = envelope.eventlog(j);
                // An override subject or body needs a mail of its own, so any mail under assembly
                // is submitted first.
                if ((event.has_overridesubject() || event.has_overridebody()) && c.eventCount() > 0) {
                    submit(current);
                    // The subject is then taken from the record after the last one mailed, as with
                    // the limit below.
                    c.setSubjectEventIndex(j + 1);
                }
                // No mail under assembly (the first record, or the last mail was submitted): this record
                // opens the next one.
                if (c.eventCount() == 0) {
                    c.firstEnvelope().Clear();
                    c.firstEnvelope().MergeFrom(envelope);
                    c.setSubjectEventIndex(j);
                }
                if (event.has_overridesubject()) c.setSubjectOverride(event.overridesubject());
                if (smtp.SmtpFooterType == 1 || smtp.SmtpFooterType == 2) {
                    log_.log(3, kProcessItems, "We have a footer");
                    // Footer type 1 adds the agent version and type 2 adds the agent status as
                    // well, both read from the host's first envelope and kept in the formatter per
                    // host.
                    if (firstOfGroup.has_agentversion() && c.formatter())
                        c.formatter()->agentVersions_[host] = firstOfGroup.agentversion();
                }
                if (smtp.SmtpFooterType == 2) {
                    log_.log(3, kProcessItems, "We have a host status footer");
                    if (firstOfGroup.has_agentstatus()) {
                        log_.logText(3, kProcessItems, "Set host status footer", firstOfGroup.agentstatus());
                        if (c.formatter()) c.formatter()->agentStatuses_[host] = firstOfGroup.agentstatus();
                    }
                }
                // Once a mail is important it stays so. For example, severity 1 sets 2, and a
                // later severity 8 is skipped by the importance_ != 2 check; submit resets it for
                // the next mail.
                if ((smtp.SmtpImportanceHigh || smtp.SmtpImportanceLow) && importance_ != 2) {
                    const int32_t importance = importanceOf(event.severity());
                    if (importance != 0) {
                        importance_ = importance;
                        c.setImportance(importance);
                    }
                }
                appendEvent(event, smtp);
                // State 1 only means the record is in the current mail; only a successful submit
                // moves it on.
                group.states[i][size_t(j)] = 1;
                inMail_.push_back({&group, i, size_t(j)});
                log_.logNumber(3, kProcessItems, "Current event count", c.eventCount());
                log_.logNumber(3, kProcessItems, "Max events per email", smtp.SmtpLimit);
                // With SmtpLimit 10, the tenth appended event triggers a submit; a limit of 0 or
                // less means no limit.
                if (smtp.SmtpLimit > 0 && c.eventCount() >= smtp.SmtpLimit) {
                    submit(current);
                    c.setSubjectEventIndex(j + 1);
                }
            }
        }
    }
    if (c.eventCount() > 0) {
        log_.logNumber(3, kProcessItems, "Some events still need to be submitted", c.eventCount());
        // previous is set here, because events are only appended after it has been assigned for
        // the host.
        submit(*previous);
    }
    c.setSubjectEventIndex(0);

    int32_t marked = 0;
    const int64_t now = win32::time64();
    // Marking phase: records at state 2 or 3 are marked processed, while states 0 and 1 (never
    // mailed, or in a failed mail) are left for retry.
    for (auto& [host, group] : hosts) {
        for (size_t i = 0; i < group.envelopes.size(); ++i) {
            QueuedEnvelope& item = group.envelopes[i];
            for (size_t j = 0; j < group.states[i].size(); ++j) {
                if (group.states[i][j] >= 2) {
                    markProcessed(item, int(j));
                    ++marked;
                }
            }
            bool left = false;
            // Checks every record, including those processed in earlier passes; a fully processed
            // envelope is simply dropped.
            for (int j = 0; j < item.envelope().eventlog_size() && !left; ++j) left = !isProcessed(item, j);
            if (!left) continue;
            const PBData& envelope = item.envelope();
            // An envelope with unsent records but no expiry stamp, or a stamp at or before now, is
            // discarded instead of retried.
            if (!envelope.has_timestampexpire() || envelope.timestampexpire() <= now) {
                log_.logNumber(1, kProcessItems, "Item is expired and will be discarded",
                               int32_t(envelope.timestampexpire()));
                continue;
            }
            // The envelope is shared with other actions: the retry is a copy with this action's flags.
            PBData copy;
            const PBData& own = item.standalone(copy);
            // When standalone returned a reference other than copy, that message is copied into
            // copy so the retry flag can be set on it.
            if (&own != &copy) copy = own;
            copy.set_isretry(true);
            back.emplace_back(std::move(copy));
        }
    }
    inMail_.clear();  // they point into hosts
    hosts.clear();
    {
        win32::CriticalSectionLock guard(&queueLock_);
        inProgressCount_ = 0;
    }
    // Retries are only handed back after inProgressCount_ is zeroed, so the queue status does not
    // count these items twice.
    returnFromPass(back, takenCost);

    // The connection and mail state are closed after every pass, so each pass connects anew.
    c.disconnectServer();
    c.reset();
    importance_ = 0;
    log_.log(3, kProcessItems, "Done processing");
    // Mailed records are not counted as delivered (deliveredCount_): the worker sleeps its polling interval
    // after every pass, so a slow server does not turn the interval into one mail per session.
    return marked;
}

void ActionThreadSmtp::markSubmitted(const configuration::ActionConfig& settings) {
    // Each entry addresses a record by its group, envelope index and record index; these pointers
    // are only valid while hosts is alive during the pass.
    for (const InMail& r : inMail_) r.group->states[r.envelope][r.record] = 2;
    processActionLogTriggers(settings);
    inMail_.clear();
}

void ActionThreadSmtp::processActionLogTriggers(const configuration::ActionConfig& settings) {
    // Whether logging is enabled and its target come from the settings snapshot of the pass; the
    // settings argument only supplies the recipients.
    if (!passSettings_.logActivityEnabled) return;
    if (configuration_ == nullptr || actionLogDispatcher_ == nullptr) {
        log_.log(1, kActionLog, "Action log is enabled but has no route, nothing is logged");
        return;
    }
    // The target action is looked up by its configured position, and its uuid becomes the action
    // id of every trigger envelope.
    const configuration::ActionConfig target =
        configuration_->findActionByPosition(passSettings_.log_activity);
    const std::string targetId = uuidToString(target.uuid);
    const bool useUtc = configuration_->useUtcTime();
    const std::string actionName = passSettings_.name.toUtf8().toStdString();
    const std::string& recipients = smtpOf(settings).SmtpRecipients;
    // inMail_ entries are appended host by host, so the inner loop consumes one host's run and
    // sends one envelope per host group in the mail.
    for (size_t k = 0; k < inMail_.size();) {
        HostGroup& group = *inMail_[k].group;
        const PBData& first = group.envelopes.front().envelope();
        ActionTriggerEnvelope triggers(first.hostname(), first.group(), targetId, useUtc);
        for (; k < inMail_.size() && inMail_[k].group == &group; ++k) {
            const size_t i = inMail_[k].envelope;
            const size_t j = inMail_[k].record;
            const PBEventLog& event = group.envelopes[i].envelope().eventlog(int(j));
            triggers.addTrigger(win32::time64(), actionName, recipients, passSettings_.type,
                                event.eventlogpackage(), event.filter(), event.log(), event.eventid(),
                                event.source(), event.eventnumber());
            // State 3 still counts as submitted in the marking phase (>= 2), so logging never
            // keeps a record from being marked.
            group.states[i][j] = 3;
            log_.logNumber(3, kActionLog, "Submit event has triggered", int32_t(event.eventnumber()));
        }
        // Complete like an agent's envelope, so that it survives a backup file and a failing target.
        PBData& data = triggers.data();
        // Each trigger envelope gets the next sequence number of this action and expires
        // kActionLogExpirySeconds after now.
        data.set_sequencenr(++actionLogSequence_);
        data.set_timestampexpire(win32::time64() + kActionLogExpirySeconds);
        std::vector<PBData> list;
        list.push_back(data);
        actionLogDispatcher_->dispatchItems(std::move(list));
    }
}

}  // namespace dorvane::velmora::collector
