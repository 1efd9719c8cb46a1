// The e-mail action's pass against aiosmtpd (tests/support/smtp_peer.py, mails read back by Python's email),
// run on batches handed to processItems as the worker hands them: hosts sharing a mail and a connection,
// per-host recipients, the per-mail limit, records with their own subject or body, retried envelopes, the
// styles' field settings, a stop between hosts, refused mails and their retry by the next pass, servers per
// host of which one fails, the worker's pace with a slow server, and agent input that must not change the
// mail's headers or parts.
#include "collector/actions/action_thread_smtp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "common/logging_file.h"
#include "components/api/exports.h"
#include "platform/win32/clock.h"
#include "platform/win32/iphlp.h"
#include "tests/actions/action_test_support.h"
#include "tests/actions/smtp_mail_parse.h"
#include "tests/support/child_process.h"
#include "tests/support/home_test.h"
#include "tests/support/smtp_peer.h"
#include "tests/support/temp_dir.h"

namespace dorvane::velmora::collector {
namespace {

using action_test::header;
using action_test::parsed;
using configuration::ActionConfig;
using velmora_test::SmtpPeer;
using velmora_test::SmtpPeerOptions;

constexpr int64_t kNow = 1700000000;

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

PBEventLog event(int64_t number, const std::string& message, const std::string& computer = "alpha") {
    PBEventLog r = action_test::record(2, "System", number, message);
    r.set_computer(computer);
    return r;
}

PBData envelopeOf(const std::string& host, std::vector<PBEventLog> records, bool expires = true) {
    PBData e;
    e.set_hostname(host);
    e.set_group("Workstations");
    e.set_ipaddress("192.0.2.7");
    e.set_sequencenr(1);
    if (expires) e.set_timestampexpire(kNow + 600);
    for (const PBEventLog& r : records) *e.add_eventlog() = r;
    return e;
}

// The thread with a view of its queue, and a stop requested when the pass reaches host `stopAtHost`.
class TestableSmtp : public ActionThreadSmtp {
  public:
    using ActionThreadSmtp::ActionThreadSmtp;
    std::string stopAtHost;
    configuration::ActionConfig resolveSmtpServerVariables(const PBData& envelope) override {
        {
            std::lock_guard<std::mutex> guard(startsLock_);
            starts_.push_back(win32::GetTickCount64());  // once per host of a pass: here, one per pass
        }
        if (envelope.hostname() == stopAtHost) stopRequested_ = true;  // as a stop does
        return ActionThreadSmtp::resolveSmtpServerVariables(envelope);
    }
    // When each host of each pass was resolved, on the clock.
    std::vector<uint64_t> passStarts() {
        std::lock_guard<std::mutex> guard(startsLock_);
        return starts_;
    }
    std::mutex startsLock_;
    std::vector<uint64_t> starts_;
    // The queue's envelopes, taken out of it.
    std::vector<PBData> takeQueue() {
        std::vector<PBData> out = queued();
        win32::CriticalSectionLock guard(&queueLock_);
        queue_.clear();
        return out;
    }
    std::vector<PBData> queued() {
        std::vector<PBData> out;
        win32::CriticalSectionLock guard(&queueLock_);
        PBData scratch;
        for (const QueuedEnvelope& item : queue_) out.push_back(item.standalone(scratch));
        return out;
    }
    int32_t pass(std::vector<PBData> envelopes) {
        std::list<QueuedEnvelope> items;
        for (PBData& e : envelopes) items.emplace_back(std::move(e));
        return processItems(items);
    }
    // A pass over the queue as the worker runs it: the items as they were queued.
    int32_t passQueue() {
        std::list<QueuedEnvelope> items;
        {
            win32::CriticalSectionLock guard(&queueLock_);
            items.swap(queue_);
        }
        return processItems(items);
    }
};

class ActionThreadSmtpTest : public velmora_test::HomeTest {
  protected:
    void SetUp() override {
        std::ofstream(home_ + "/resolv.conf") << "# no servers\n";
        win32::IpHelperSetResolvConfPath(home_ + "/resolv.conf");
        _QuillnetSSL_HTMLMailerS_StaticInit(nullptr);
    }
    void TearDown() override {
        _QuillnetSSL_HTMLMailerS_StaticDestroy();
        win32::IpHelperSetResolvConfPath("");
    }

    ActionConfig config(uint16_t port, int32_t style = 0) {
        ActionConfig c = action_test::baseConfig(0, "Mail");
        c.tempDirectory = QString::fromStdString(temp_.path().string());
        auto s = std::make_shared<configuration::ActionSmtp>();
        s->SmtpSender = "Velmora";
        s->SmtpSenderEmail = "collector@ab.test";
        s->SmtpRecipients = "ann@ab.test";
        s->SmtpSubject = "Events: $COUNT";
        s->SmtpStyle = style;
        s->eventFields.fill(true);
        s->miniFields.fill(255);
        configuration::SmtpServer server;
        server.host = "127.0.0.1";
        server.port = port;
        s->servers = {server};
        c.smtpSettings = s;
        return c;
    }
    std::unique_ptr<TestableSmtp> thread(const ActionConfig& c) {
        return std::make_unique<TestableSmtp>(log_, c, false);
    }
    std::string parse(const SmtpPeer& peer, size_t i) {
        const auto messages = peer.messages();
        return i < messages.size() ? parsed(temp_, messages[i].file) : std::string("(no message)");
    }
    std::vector<std::string> subjects(const SmtpPeer& peer) {
        std::vector<std::string> out;
        for (size_t i = 0; i < peer.messages().size(); ++i) out.push_back(header(parse(peer, i), "Subject"));
        return out;
    }

    // Stops a worker started on the fixture's clock, the clock moving a stop poll's time every few real
    // milliseconds, so that the stop's time limit leaves the worker real time for its client's end (the
    // sanitizer tree is slow), however the clock ran before.
    bool stopPaced(ActionThread& worker) {
        clock_.setMode(win32::ManualClock::Mode::Block);
        auto stopped = std::async(std::launch::async, [&worker] { return worker.stopThreads(); });
        while (stopped.wait_for(std::chrono::milliseconds(25)) != std::future_status::ready)
            clock_.advance(250);
        return stopped.get();
    }

    win32::ManualClock clock_{kNow};
    win32::ScopedClock scope_{clock_};
    logging::LoggingFile log_;
    velmora_test::TempDir temp_;
};

TEST_F(ActionThreadSmtpTest, HostsShareAConnectionAndAMailUnlessTheirSettingsDiffer) {
    struct Case {
        const char* recipients;
        int connections;
        std::vector<std::string> subjects;
        std::vector<std::string> to;
    };
    for (const Case& c : {
             // Equal settings: one mail marked as coming from several computers.
             Case{"ann@ab.test", 1, {"alpha+: 3"}, {"ann@ab.test"}},
             // A host variable in the recipients: a connection and a mail per host.
             Case{"$HOSTNAME@ab.test", 2, {"alpha: 2", "beta: 1"}, {"alpha@ab.test", "beta@ab.test"}},
         }) {
        SCOPED_TRACE(c.recipients);
        SmtpPeer peer;
        ActionConfig settings = config(peer.port());
        settings.smtpSettings->SmtpRecipients = c.recipients;
        settings.smtpSettings->SmtpSubject = "$HOSTNAME: $COUNT";
        auto t = thread(settings);
        // Batch order is not host order: the pass groups by host.
        EXPECT_EQ(t->pass({envelopeOf("beta", {event(7, "Beta's event", "beta")}),
                           envelopeOf("alpha", {event(1, "First"), event(2, "Second")})}),
                  3);
        ASSERT_TRUE(peer.waitForMessages(int(c.subjects.size())));
        EXPECT_EQ(subjects(peer), c.subjects);
        EXPECT_EQ(peer.connectionCount(), c.connections);
        const auto messages = peer.messages();
        for (size_t i = 0; i < messages.size(); ++i)
            EXPECT_EQ(messages[i].recipients, std::vector<std::string>{c.to[i]});
        EXPECT_TRUE(t->queued().empty());
        EXPECT_FALSE(t->isConnected());
    }
}

TEST_F(ActionThreadSmtpTest, LimitSplitsTheBatchIntoMailsOfAtMostThatManyEvents) {
    SmtpPeer peer;
    ActionConfig settings = config(peer.port());
    settings.smtpSettings->SmtpLimit = 10;
    auto t = thread(settings);
    std::vector<PBData> batch;
    int64_t number = 1;
    for (int size : {8, 9, 8}) {
        std::vector<PBEventLog> records;
        for (int k = 0; k < size; ++k, ++number)
            records.push_back(event(number, "Event " + std::to_string(number)));
        batch.push_back(envelopeOf("alpha", records));
    }
    EXPECT_EQ(t->pass(batch), 25);
    ASSERT_TRUE(peer.waitForMessages(3));
    EXPECT_EQ(subjects(peer), (std::vector<std::string>{"Events: 10", "Events: 10", "Events: 5"}));
    EXPECT_EQ(peer.connectionCount(), 1);
    // Every event exactly once, in order.
    std::string all;
    for (const auto& m : peer.messages()) all += m.data;
    for (int n = 1; n <= 25; ++n) EXPECT_EQ(occurrences(all, "Event " + std::to_string(n) + "\r\n"), 1u) << n;
}

// The worker looks at its queue once per polling interval (30 s here) and mails what arrived meanwhile in one
// pass: five envelopes of two records, a second apart, are one mail, or two when the interval ends inside the
// burst, never one per envelope. A send limit of two mails per ten minutes then lets every record through.
// The clock stands still while the envelopes arrive: only the interval's end (the clock let run) starts a
// pass.
TEST_F(ActionThreadSmtpTest, TheWorkerGathersWhatArrivesWithinItsIntervalIntoOnePass) {
    struct Case {
        const char* name;
        bool limit;       // two mails per ten minutes
        int intervalEnd;  // after this many envelopes
        std::vector<std::string> subjects;
    };
    const Case cases[] = {
        {"no limit", false, 5, {"Events: 10"}},
        {"a limit of two mails", true, 5, {"Events: 10"}},
        {"the interval ends inside the burst", true, 3, {"Events: 6", "Events: 4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer;
        ActionConfig settings = config(peer.port());
        settings.polling_interval = 30;
        if (c.limit) {
            settings.limitEnabled = true;
            settings.limit_value = 2;
            settings.limit_period = 10;
            settings.limit_scale = 0;
        }
        auto t = thread(settings);
        // Lets the clock run until the worker has mailed `mails`, then stops it again with the worker asleep.
        const auto intervalEnds = [&](int mails) {
            clock_.setMode(win32::ManualClock::Mode::Advance);
            ASSERT_TRUE(peer.waitForMessages(mails));
            ASSERT_TRUE(velmora_test::waitFor([&] { return t->holdsNoItems(); }, 30));
            clock_.setMode(win32::ManualClock::Mode::Block);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a wait begun unblocked is over
            ASSERT_TRUE(clock_.waitForSleepers(1));
        };
        clock_.setMode(win32::ManualClock::Mode::Block);
        ASSERT_TRUE(t->startThreads());
        ASSERT_TRUE(clock_.waitForSleepers(1));
        for (int n = 1; n <= 5; ++n) {
            t->addItem(envelopeOf("alpha", {event(2 * n - 1, "Record " + std::to_string(2 * n - 1)),
                                            event(2 * n, "Record " + std::to_string(2 * n))}));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(clock_.waitForSleepers(1));
            if (n == c.intervalEnd) {
                EXPECT_EQ(peer.messageCount(), 0) << "nothing before the interval's end";
                ASSERT_NO_FATAL_FAILURE(intervalEnds(1));
            }
            clock_.advanceSeconds(1);
        }
        if (c.intervalEnd < 5) {
            ASSERT_NO_FATAL_FAILURE(intervalEnds(2));
        }
        EXPECT_TRUE(stopPaced(*t));
        // The second mail of a window is its last: it says so, unless the clock, let run between the two
        // intervals, went past the window's end.
        std::vector<std::string> sent = subjects(peer);
        for (std::string& subject : sent)
            if (subject.rfind("[ACTION THRESHOLD REACHED] ", 0) == 0 && &subject != &sent.front())
                subject.erase(0, 27);
        EXPECT_EQ(sent, c.subjects);
        std::string all;
        for (const auto& m : peer.messages()) all += m.data;
        for (int n = 1; n <= 10; ++n)
            EXPECT_EQ(occurrences(all, "Record " + std::to_string(n) + "\r\n"), 1u) << n;
    }
}

// A server slow to take a mail (its final answer late): what arrives while the pass waits for it is mailed by
// the next pass, a whole polling interval after the first one ended, not by a pass at once after it; the
// worker keeps one pass per interval however long a pass takes. The clock runs as fast as the worker sleeps
// on it: the passes' start times on it show the interval between them.
TEST_F(ActionThreadSmtpTest, APassIsFollowedByTheWholeIntervalHoweverLongItTook) {
    SmtpPeerOptions slow;
    slow.dataDelay = 1;
    SmtpPeer peer(slow);
    ActionConfig settings = config(peer.port());
    settings.polling_interval = 30;
    auto t = thread(settings);
    ASSERT_TRUE(t->startThreads());
    t->addItem(envelopeOf("alpha", {event(1, "Record 1")}));
    const auto kept = [&] {
        int n = 0;
        for (const std::string& c : peer.commands()) n += c == "KEPT";
        return n;
    };
    ASSERT_TRUE(velmora_test::waitFor([&] { return kept() == 1; }, 30));
    const uint64_t firstEnds = win32::GetTickCount64();  // the server holds its answer: the pass is under way
    // Arrives while the server still holds back its answer to the first mail.
    t->addItem(envelopeOf("alpha", {event(2, "Record 2")}));
    ASSERT_TRUE(velmora_test::waitFor([&] { return kept() == 2; }, 30));
    const std::vector<uint64_t> starts = t->passStarts();
    EXPECT_TRUE(stopPaced(*t));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[1] - firstEnds, 30000u) << "the second pass came before the interval had passed";
    ASSERT_EQ(peer.messageCount(), 2);
    EXPECT_NE(peer.messages()[1].data.find("Record 2\r\n"), std::string::npos);
}

// A mail that opens in the middle of an envelope takes its subject from its own first record, also when the
// mail before began in an earlier envelope.
TEST_F(ActionThreadSmtpTest, EachMailTakesItsSubjectFromItsOwnFirstRecord) {
    SmtpPeer peer;
    ActionConfig settings = config(peer.port());
    settings.smtpSettings->SmtpLimit = 2;
    settings.smtpSettings->SmtpSubject = "From $EVENTNUMBER: $COUNT";
    auto t = thread(settings);
    EXPECT_EQ(t->pass({envelopeOf("alpha", {event(1, "One"), event(2, "Two"), event(3, "Three")}),
                       envelopeOf("alpha", {event(4, "Four"), event(5, "Five")})}),
              5);
    ASSERT_TRUE(peer.waitForMessages(3));
    EXPECT_EQ(subjects(peer), (std::vector<std::string>{"From 1: 2", "From 3: 2", "From 5: 1"}));
}

TEST_F(ActionThreadSmtpTest, OwnBodyOrSubjectStartsAMailOfItsOwn) {
    struct Case {
        int32_t style;
        const char* body;
        const char* expected;  // what the body becomes in the mail
    };
    for (const Case& c : {
             Case{0, "Custom body", "Custom body\\n\\n"},
             Case{0, "Ends in a break\r\n", "Ends in a break\\nEVENT #"},
             Case{3, "Custom <b>body</b>", "Custom <b>body</b><br><br>"},
             Case{3, "Own break<br>", "Own break<br>"},
             // An agent's reference to a file stays text: no part is made of it.
             Case{3, "<img src=\"/etc/hostname\">", "<img src=\"/etc/hostname\"><br><br>"},
         }) {
        SCOPED_TRACE(c.body);
        SmtpPeer peer;
        auto t = thread(config(peer.port(), c.style));
        PBEventLog own = event(2, "Not shown");
        own.set_overridebody(c.body);
        own.set_overridesubject("Own subject");
        EXPECT_EQ(t->pass({envelopeOf("alpha", {event(1, "Before"), own, event(3, "After")})}), 3);
        ASSERT_TRUE(peer.waitForMessages(2));
        EXPECT_EQ(subjects(peer), (std::vector<std::string>{"Events: 1", "Own subject"}));
        const std::string first = parse(peer, 0), second = parse(peer, 1);
        EXPECT_NE(first.find("Before"), std::string::npos) << first;
        EXPECT_EQ(first.find("After"), std::string::npos) << first;
        EXPECT_NE(second.find(c.expected), std::string::npos) << second;
        EXPECT_NE(second.find("After"), std::string::npos) << second;
        EXPECT_EQ(second.find("Not shown"), std::string::npos) << second;
        EXPECT_EQ(second.find("image/"), std::string::npos) << second;
        EXPECT_EQ(peer.messages()[1].data.find("Content-ID"), std::string::npos);
    }
}

TEST_F(ActionThreadSmtpTest, ProcessedFlagsOfAnyLengthLeaveOnlyTheRestToMail) {
    struct Case {
        std::vector<bool> processed;
        std::vector<std::string> mailed;
    };
    for (const Case& c : {
             Case{{true, true}, {"Third", "Fourth"}},
             Case{{false}, {"First", "Second", "Third", "Fourth"}},             // shorter than the records
             Case{{false, true, false, true, true, true}, {"First", "Third"}},  // longer
         }) {
        SCOPED_TRACE(c.processed.size());
        SmtpPeer peer;
        auto t = thread(config(peer.port()));
        PBData e = envelopeOf("alpha",
                              {event(1, "First"), event(2, "Second"), event(3, "Third"), event(4, "Fourth")});
        e.set_isretry(true);
        for (bool flag : c.processed) e.add_processed(flag);
        EXPECT_EQ(t->pass({e}), int32_t(c.mailed.size()));
        ASSERT_TRUE(peer.waitForMessages(1));
        EXPECT_EQ(header(parse(peer, 0), "Subject"), "[BACKUP] Events: " + std::to_string(c.mailed.size()));
        const std::string data = peer.messages()[0].data;
        for (const char* text : {"First", "Second", "Third", "Fourth"}) {
            const bool expected = std::find(c.mailed.begin(), c.mailed.end(), text) != c.mailed.end();
            EXPECT_EQ(data.find(std::string(text) + "\r\n") != std::string::npos, expected) << text;
        }
        EXPECT_TRUE(t->queued().empty());
    }
}

TEST_F(ActionThreadSmtpTest, StylesTakeTheirFieldSettings) {
    struct Case {
        int32_t style;
        int32_t slot0;     // the mini layout's first column (255 empty)
        bool showSource;   // eventFields of the source
        bool sourceShown;  // in the mail
        bool messageShown;
    };
    for (const Case& c : {
             Case{1, 7, true, false, true},  // the mini layout follows its columns only
             Case{1, 255, true, false, false},
             Case{0, 255, false, false, true},  // the others follow the field flags
             Case{0, 255, true, true, true},
             Case{2, 255, false, false, true},
         }) {
        SCOPED_TRACE(testing::Message() << c.style << " " << c.slot0 << " " << c.showSource);
        SmtpPeer peer;
        ActionConfig settings = config(peer.port(), c.style);
        settings.smtpSettings->miniFields[0] = c.slot0;
        settings.smtpSettings->eventFields[kFieldSource] = c.showSource;
        auto t = thread(settings);
        EXPECT_EQ(t->pass({envelopeOf("alpha", {event(1, "Disk is full")})}), 1);
        ASSERT_TRUE(peer.waitForMessages(1));
        const std::string p = parse(peer, 0);
        EXPECT_EQ(p.find("Service Control Manager") != std::string::npos, c.sourceShown) << p;
        EXPECT_EQ(p.find("Disk is full") != std::string::npos, c.messageShown) << p;
    }
}

TEST_F(ActionThreadSmtpTest, EnvelopesWithoutEventsAreConsumedWithoutAMail) {
    SmtpPeer peer;
    auto t = thread(config(peer.port()));
    PBData e = envelopeOf("alpha", {});
    e.mutable_uptime();  // another kind of data only
    EXPECT_EQ(t->pass({e}), 0);
    EXPECT_TRUE(t->queued().empty());
    EXPECT_EQ(peer.messageCount(), 0);
}

TEST_F(ActionThreadSmtpTest, StopBetweenHostsSubmitsThePendingMailAndRequeuesTheRest) {
    SmtpPeer peer;
    auto t = thread(config(peer.port()));
    t->stopAtHost = "alpha";
    EXPECT_EQ(t->pass({envelopeOf("alpha", {event(1, "First"), event(2, "Second")}),
                       envelopeOf("beta", {event(3, "Third", "beta")}),
                       envelopeOf("gamma", {event(4, "Fourth", "gamma")}, false)}),
              2);
    ASSERT_TRUE(peer.waitForMessages(1));
    EXPECT_EQ(subjects(peer), std::vector<std::string>{"Events: 2"});
    // The host not reached comes back for another pass; the one without an expiry is gone.
    const auto queued = t->queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].hostname(), "beta");
    EXPECT_TRUE(queued[0].isretry());
}

TEST_F(ActionThreadSmtpTest, RefusedMailComesBackUntilItExpiresAndArrivesOnceAsBackup) {
    std::unique_ptr<TestableSmtp> t;
    {
        SmtpPeerOptions refusing;
        refusing.refuse = {"DATA=554 not now"};
        SmtpPeer peer(refusing);
        t = thread(config(peer.port()));
        PBData partly = envelopeOf("alpha", {event(1, "First"), event(2, "Second")});
        partly.add_processed(true);
        EXPECT_EQ(t->pass({partly, envelopeOf("alpha", {event(3, "Third")}, false),
                           envelopeOf("beta", {event(4, "Fourth", "beta")})}),
                  0);
        EXPECT_EQ(peer.messageCount(), 0);
    }
    auto queued = t->queued();
    ASSERT_EQ(queued.size(), 2u);  // the envelope without an expiry is dropped
    for (const PBData& e : queued) EXPECT_TRUE(e.isretry());
    EXPECT_EQ(queued[0].processed_size(), 1);  // flags as they were: nothing was sent

    // The server is back (its settings handed over as the main loop does): what was left arrives once,
    // tagged as a retry.
    SmtpPeer peer;
    t->setConfig(config(peer.port()));
    EXPECT_EQ(t->pass(t->takeQueue()), 2);
    ASSERT_TRUE(peer.waitForMessages(1));
    EXPECT_EQ(subjects(peer), std::vector<std::string>{"[BACKUP] Events: 2"});
    const std::string data = peer.messages()[0].data;
    EXPECT_EQ(data.find("First\r\n"), std::string::npos);
    EXPECT_NE(data.find("Second\r\n"), std::string::npos);
    EXPECT_NE(data.find("Fourth\r\n"), std::string::npos);
    EXPECT_TRUE(t->queued().empty());
    EXPECT_EQ(t->pass({}), 0);
    EXPECT_EQ(peer.messageCount(), 1);
}

// A refused mail's records stay unprocessed and come back as a retry, also when a later mail of the same pass
// is taken: only the records of the mail the server took are marked. Nothing holds them back: the next pass
// tries them again at once, as it tries the records of a server that could not be reached.
TEST_F(ActionThreadSmtpTest, ARefusedMailStaysUnprocessedAndIsTriedAgainByTheNextPass) {
    SmtpPeerOptions refusing;
    refusing.refuseRecipients = {"alpha@ab.test=550 no such user"};
    SmtpPeer peer(refusing);
    ActionConfig settings = config(peer.port());
    settings.smtpSettings->SmtpRecipients = "$HOSTNAME@ab.test";
    auto t = thread(settings);
    EXPECT_EQ(t->pass({envelopeOf("alpha", {event(1, "First"), event(2, "Second")}),
                       envelopeOf("beta", {event(3, "Third", "beta")})}),
              1);
    ASSERT_TRUE(peer.waitForMessages(1));
    EXPECT_EQ(peer.messages()[0].recipients, std::vector<std::string>{"beta@ab.test"});
    const auto queued = t->queued();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].hostname(), "alpha");
    EXPECT_TRUE(queued[0].isretry());
    for (int j = 0; j < queued[0].processed_size(); ++j) EXPECT_FALSE(queued[0].processed(j)) << j;
    const auto tries = [&] {
        int n = 0;
        for (const std::string& c : peer.commands()) n += c.find("<alpha@ab.test>") != std::string::npos;
        return n;
    };
    ASSERT_EQ(tries(), 1);
    // The clock does not move: the next pass asks the server again all the same.
    for (int k = 2; k <= 3; ++k) {
        EXPECT_EQ(t->passQueue(), 0);
        EXPECT_EQ(tries(), k);
        EXPECT_EQ(t->queued().size(), 1u);
    }
    EXPECT_EQ(peer.messageCount(), 1);
}

// A recipient the server greylists (450 for a while) is a refusal of the mail, not forgiven: nothing goes
// before DATA, the records come back to the queue, and once the server takes the recipient the next pass
// mails them to every recipient once, the one that was accepted the first time included.
TEST_F(ActionThreadSmtpTest, AGreylistedRecipientGetsTheMailWithTheOthersOnce) {
    const std::string refusing = (temp_.path() / "greylisting").string();
    std::ofstream(refusing) << "1";
    SmtpPeerOptions options;
    options.refuseRecipients = {"bob@ab.test=450 4.2.0 greylisted"};
    options.refusalsWhile = refusing;
    SmtpPeer peer(options);
    ActionConfig settings = config(peer.port());
    settings.smtpSettings->SmtpRecipients = "ann@ab.test, bob@ab.test";
    auto t = thread(settings);
    EXPECT_EQ(t->pass({envelopeOf("alpha", {event(1, "First"), event(2, "Second")})}), 0);
    EXPECT_EQ(peer.messageCount(), 0);
    EXPECT_EQ(t->queued().size(), 1u);

    std::filesystem::remove(refusing);
    EXPECT_EQ(t->passQueue(), 2);
    ASSERT_TRUE(peer.waitForMessages(1));
    peer.stop();
    ASSERT_EQ(peer.messageCount(), 1);
    EXPECT_EQ(peer.messages()[0].recipients, (std::vector<std::string>{"ann@ab.test", "bob@ab.test"}));
    EXPECT_EQ(subjects(peer), std::vector<std::string>{"[BACKUP] Events: 2"});
    EXPECT_TRUE(t->queued().empty());
}

// Hosts whose mail goes to different servers (a host variable in the server's name): a server that refuses
// the sender, fails every mail, or cannot be reached costs only its own host's records, which come back to
// the queue; the other hosts' mails go in the same pass, and the next pass tries the failed host again.
TEST_F(ActionThreadSmtpTest, AFailingServerCostsOnlyTheHostsWhoseMailGoesToIt) {
    struct Case {
        const char* name;
        std::vector<std::string> refuse;  // the failing server's refusals; none: nothing listens
    };
    for (const Case& c :
         {Case{"refuses the sender", {"MAIL=451 4.3.0 try again later"}},
          Case{"fails every mail", {"DATA=451 4.3.0 local error"}}, Case{"cannot be reached", {}}}) {
        SCOPED_TRACE(c.name);
        SmtpPeer first;
        SmtpPeerOptions sameport;
        sameport.address = "127.0.0.2";
        sameport.port = first.port();
        SmtpPeer second(sameport);
        std::unique_ptr<SmtpPeer> failing;
        if (!c.refuse.empty()) {
            SmtpPeerOptions options;
            options.address = "127.0.0.3";
            options.port = first.port();
            options.refuse = c.refuse;
            failing = std::make_unique<SmtpPeer>(options);
        }
        ActionConfig settings = config(first.port());
        settings.smtpSettings->servers[0].host = "$HOSTNAME";
        auto t = thread(settings);
        for (int k = 1; k <= 3; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(t->pass({envelopeOf("127.0.0.1", {event(k, "One")}),
                               envelopeOf("127.0.0.2", {event(k, "Two")}),
                               envelopeOf("127.0.0.3", {event(k, "Three")})}),
                      2);
            EXPECT_EQ(first.messageCount(), k);
            EXPECT_EQ(second.messageCount(), k);
            // The failing host's records of every pass so far wait in the queue, tried again by each pass.
            const auto queued = t->queued();
            ASSERT_EQ(queued.size(), size_t(k));
            for (const PBData& e : queued) EXPECT_EQ(e.hostname(), "127.0.0.3");
            std::list<QueuedEnvelope> back;
            for (PBData e : t->takeQueue()) back.emplace_back(std::move(e));
            EXPECT_EQ(t->processItems(back), 0);
            EXPECT_EQ(t->queued().size(), size_t(k));
            if (failing) {
                int mailFrom = 0;
                for (const std::string& command : failing->commands())
                    mailFrom += command.rfind("MAIL", 0) == 0;
                EXPECT_EQ(mailFrom, 2 * k);
                EXPECT_EQ(failing->messageCount(), 0);
            }
        }
    }
}

// Values an agent sends (host, group, record fields) cannot add, remove or replace an address of the
// sender or the recipients.
TEST_F(ActionThreadSmtpTest, AgentValuesCannotChangeTheAddresses) {
    struct Case {
        const char* name;
        std::string sender, recipients;  // the action's templates
        std::string host, group, user;   // the agent's values
        size_t addresses;                // recipients the administrator's text names
        bool taken;                      // the server takes the mail
    };
    const Case cases[] = {
        {"host in the sender's name", "Velmora $HOSTNAME", "ann@ab.test", "h2\" <eve@evil.test>, \"x", "g",
         "u", 1, true},
        {"host closing a quoted name", "\"Velmora $HOSTNAME\"", "ann@ab.test", "x\\", "g", "u", 1, true},
        {"group in a recipient", "Velmora", "ops-$GROUP@ab.test", "alpha", "g2@ab.test,eve3@evil.test,x", "u",
         1, false},
        {"record field in a recipient", "Velmora", "ann@ab.test; $EVENTUSER", "alpha", "g",
         "bob@ab.test>; <eve4@evil.test", 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpPeer peer;
        ActionConfig settings = config(peer.port());
        settings.smtpSettings->SmtpSender = c.sender;
        settings.smtpSettings->SmtpRecipients = c.recipients;
        auto t = thread(settings);
        PBEventLog r = event(1, "One", c.host);
        r.set_user(c.user);
        PBData e = envelopeOf(c.host, {r});
        e.set_group(c.group);
        const int32_t mailed = t->pass({e});
        size_t rcpt = 0;
        for (const std::string& command : peer.commands()) {
            // No address of the agent's own, whole, as the sender or a recipient.
            EXPECT_EQ(command.find(": <eve"), std::string::npos) << command;
            if (command.rfind("MAIL", 0) == 0) {
                EXPECT_EQ(command, "MAIL FROM: <collector@ab.test>");
            }
            if (command.rfind("RCPT", 0) == 0) ++rcpt;
        }
        EXPECT_LE(rcpt, c.addresses);
        if (c.taken) {
            EXPECT_EQ(mailed, 1);
            ASSERT_TRUE(peer.waitForMessages(1));
            EXPECT_EQ(peer.messages()[0].recipients, std::vector<std::string>{"ann@ab.test"});
            EXPECT_EQ(header(parse(peer, 0), "From-count"), "1");
        }
    }
}

}  // namespace
}  // namespace dorvane::velmora::collector
