// The action manager with a test thread class: threads created per type, removal with event 131, a type
// change recreating the thread, dispatching with event 144 and its 12-hour suppression, decoding threads
// dispatching at once while the configuration changes, and maintenance.
#include "collector/actions/actions_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/uuid/string_generator.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "libs/protocol/backup_record.h"
#include "libs/protocol/processed_flags.h"
#include "platform/win32/clock.h"
#include "platform/win32/eventlog.h"
#include "tests/support/debug_log.h"
#include "tests/support/home_test.h"
#include "tests/win32/event_log_reader.h"

namespace {

using dorvane::velmora::PBData;
using dorvane::velmora::QueuedEnvelope;
using dorvane::velmora::collector::ActionsManager;
using dorvane::velmora::collector::ActionThread;
using dorvane::velmora::configuration::ActionConfig;

// Its worker only waits for the stop, so that no test thread moves the set clock on its own.
class RecordingAction : public ActionThread {
  public:
    using ActionThread::ActionThread;
    ~RecordingAction() override { stop(); }
    bool connect() override { return false; }  // keeps what it gets
    bool isConnected() override { return false; }
    bool processItem(QueuedEnvelope&) override { return false; }
    void disconnect() override {}
    bool isWorkerHealthy() override { return healthy; }
    // Marks what it prepared, so a test sees that every queued item went through here first.
    void prepareItem(QueuedEnvelope& item) override {
        auto mark = std::make_unique<QueuedEnvelope::Rendering>();
        mark->layout = kPreparedMark;
        item.setRendering(std::move(mark));
    }
    static constexpr uint64_t kPreparedMark = 42;
    // Text made as the envelope was parsed carries the action it was made for.
    std::unique_ptr<QueuedEnvelope::Rendering> renderAhead(const PBData&, size_t) override {
        ++rendered;
        auto text = std::make_unique<QueuedEnvelope::Rendering>();
        text->layout = mark();
        return text;
    }
    void prepareDecodedItem(QueuedEnvelope& item, QueuedEnvelope::Renderings& made) override {
        for (auto& text : made) {
            if (text != nullptr && text->layout == mark()) {
                item.setRendering(std::move(text));
                return;
            }
        }
        prepareItem(item);
    }
    uint64_t mark() const { return uint64_t(reinterpret_cast<uintptr_t>(this)); }
    std::atomic<int> rendered{0};
    bool repairWorker() override {
        ++repairs;
        return true;
    }
    std::list<QueuedEnvelope> takeQueue() {
        win32::CriticalSectionLock guard(&queueLock_);
        std::list<QueuedEnvelope> out;
        out.swap(queue_);
        return out;
    }
    bool healthy = true;
    int repairs = 0;

  protected:
    // The stop event also tells of arrivals: only a stop ends this worker.
    void doWork() override {
        while (!stopRequested_.load()) win32::WaitForSingleObject(stopEvent_, win32::INFINITE);
    }
};

std::unique_ptr<ActionThread> testFactory(dorvane::logging::LoggingFile& log, const ActionConfig& config,
                                          bool withBackup) {
    if (config.type < 0 || config.type > 2) return nullptr;
    return std::make_unique<RecordingAction>(log, config, withBackup);
}

const char* const kIds[] = {"00000000-0000-0000-0000-00000000000a", "00000000-0000-0000-0000-00000000000b",
                            "00000000-0000-0000-0000-00000000000c", "00000000-0000-0000-0000-00000000000d"};

ActionConfig action(int index, int type, bool useCollector = true) {
    ActionConfig c;
    c.name = QString("action %1").arg(index);
    c.uuid = boost::uuids::string_generator()(std::string(kIds[index]));
    c.type = type;
    c.enable = true;
    c.use_collector = useCollector;
    // The backup files go below the test's own VELMORA_HOME.
    c.tempDirectory = QString::fromStdString(std::string(std::getenv("VELMORA_HOME")) + "/temp");
    return c;
}

PBData envelopeFor(std::vector<std::string> actions) {
    PBData e;
    e.set_hostname("wks");
    e.set_group("g");
    e.set_sequencenr(1);
    e.set_timestampexpire(1800000000);
    for (auto& a : actions) e.add_action(a);
    return e;
}

class ActionsManagerTest : public velmora_test::HomeTest {
  protected:
    void SetUp() override { std::filesystem::create_directories(home_ + "/temp"); }
    std::vector<eventlog_test::Entry> events(uint32_t id) {
        std::vector<eventlog_test::Entry> out;
        if (!std::filesystem::exists(win32::eventLogFilePath())) return out;
        for (auto& e : eventlog_test::readEventLog(win32::eventLogFilePath()))
            if (e.id == id) out.push_back(e);
        return out;
    }
    win32::ManualClock clock_{1700000000};
    win32::ScopedClock scope_{clock_};
    dorvane::logging::LoggingFile log_;
};

TEST_F(ActionsManagerTest, ThreadsFollowTheConfiguration) {
    ActionsManager manager(log_, true, testFactory);
    manager.updateActions({action(0, 0), action(1, 1), action(2, 2), action(3, 3)});
    EXPECT_EQ(manager.threadCount(), 3u);  // the database action has no thread
    auto first = manager.thread(kIds[1]);
    ASSERT_NE(first, nullptr);

    // Clearing use_collector removes the thread with event 131; changing the type recreates it.
    manager.updateActions({action(0, 0), action(1, 2), action(2, 2, false)});
    EXPECT_EQ(manager.threadCount(), 2u);
    EXPECT_EQ(manager.thread(kIds[2]), nullptr);
    ASSERT_NE(manager.thread(kIds[1]), nullptr);
    EXPECT_NE(manager.thread(kIds[1]), first);
    EXPECT_EQ(manager.thread(kIds[1])->actionType(), 2);
    auto removed = events(131);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0].strings, std::vector<std::string>{"action 2"});

    // A type the collector does not serve (3, the database action) under the same uuid: the thread goes, as
    // for a removal, with event 131 for it.
    manager.updateActions({action(0, 0), action(1, 3)});
    EXPECT_EQ(manager.threadCount(), 1u);
    EXPECT_EQ(manager.thread(kIds[1]), nullptr);
    removed = events(131);
    ASSERT_EQ(removed.size(), 2u);
    EXPECT_EQ(removed[1].strings, std::vector<std::string>{"action 1"});

    // A pass that finds no thread on entry only creates.
    manager.updateActions({});
    EXPECT_EQ(manager.threadCount(), 0u);
    manager.updateActions({action(3, 1)});
    EXPECT_EQ(manager.threadCount(), 1u);
}

TEST_F(ActionsManagerTest, DispatchQueuesOneCopyPerActionAndReportsUnknownIdentifiersTwiceADay) {
    ActionsManager manager(log_, true, testFactory);
    manager.updateActions({action(0, 1), action(1, 2)});
    const std::string unknown = "11111111-2222-3333-4444-555555555555";
    std::string upper = kIds[0];
    for (auto& ch : upper) ch = char(toupper(ch));
    manager.dispatchItems({envelopeFor({kIds[0], unknown}), envelopeFor({kIds[0], kIds[0], upper})});
    EXPECT_EQ(manager.thread(kIds[0])->queueCount(), 2u);  // named twice in one envelope: queued once
    EXPECT_EQ(manager.thread(kIds[1])->queueCount(), 0u);
    EXPECT_EQ(events(144).size(), 2u);  // the unknown identifier and the upper-case one
    manager.dispatchItems({envelopeFor({unknown})});
    EXPECT_EQ(events(144).size(), 2u);
    clock_.advanceSeconds(43201);
    manager.dispatchItems({envelopeFor({unknown})});
    EXPECT_EQ(events(144).size(), 3u);
}

// At level 4 every text of an envelope's action list is logged as it is dispatched, with the host and the
// sequence number: an envelope naming two actions (one of them twice) gives three lines, one naming an
// unknown action one, one naming none no line.
TEST_F(ActionsManagerTest, EachDispatchedActionTextIsLoggedWithTheHostAndSequenceNumber) {
    velmora_test::DebugLog log(4, "dispatch");
    ASSERT_TRUE(log.opened());
    {
        ActionsManager manager(log.log(), true, testFactory);
        manager.updateActions({action(0, 1), action(1, 2)});
        PBData twice = envelopeFor({kIds[0], kIds[1], kIds[0]});
        twice.set_sequencenr(11);
        PBData unknown = envelopeFor({"11111111-2222-3333-4444-555555555555"});
        unknown.set_hostname("other");
        unknown.set_sequencenr(12);
        PBData none = envelopeFor({});
        none.set_sequencenr(13);
        manager.dispatchItems({twice, unknown, none});
    }
    const std::string text = log.text();
    const std::string line =
        "[dorvane::velmora::collector::ActionsManager::dispatchItems] Dispatch sequence nr: ";
    const auto count = [&](const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(line + "wks:11\n"), 3u) << text;
    EXPECT_EQ(count(line + "other:12\n"), 1u) << text;
    EXPECT_EQ(count(line), 4u) << text;
}

// The decoded envelope goes to its last action itself (the dispatcher's list is left with an empty shell);
// the others get copies of their own, so one action's processed flags never show in another's envelope.
TEST_F(ActionsManagerTest, DispatchSharesOneEnvelopeAmongItsActionsEachWithItsOwnFlags) {
    ActionsManager manager(log_, true, testFactory);
    manager.updateActions({action(0, 1), action(1, 2)});
    std::vector<PBData> items = {envelopeFor({kIds[0], kIds[1]}), envelopeFor({kIds[1]})};
    items[0].add_eventlog()->set_message("shared");
    items[0].add_eventlog()->set_message("second");
    items[0].add_processed(false);
    items[0].add_processed(true);  // the agent's own flag holds for every action
    manager.dispatchItems(std::move(items));
    EXPECT_EQ(manager.thread(kIds[0])->queueCount(), 1u);
    EXPECT_EQ(manager.thread(kIds[1])->queueCount(), 2u);
    auto first = std::static_pointer_cast<RecordingAction>(manager.thread(kIds[0]));
    auto second = std::static_pointer_cast<RecordingAction>(manager.thread(kIds[1]));
    std::list<QueuedEnvelope> a = first->takeQueue(), b = second->takeQueue();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 2u);
    // One envelope, not a copy per action; the envelope for one action alone has one holder.
    EXPECT_EQ(&a.front().envelope(), &b.front().envelope());
    EXPECT_EQ(a.front().holders(), 2);
    EXPECT_EQ(b.back().holders(), 1);
    EXPECT_EQ(b.front().envelope().eventlog(0).message(), "shared");
    markProcessed(a.front(), 0);
    EXPECT_TRUE(isProcessed(a.front(), 0));
    EXPECT_FALSE(isProcessed(b.front(), 0));
    EXPECT_TRUE(isProcessed(b.front(), 1));
    EXPECT_FALSE(a.front().envelope().processed(0));  // the shared envelope itself stays as it came
    // What an action stores (its backup file) carries its own flags.
    PBData scratchA, scratchB;
    EXPECT_TRUE(isProcessed(a.front().standalone(scratchA), 0));
    EXPECT_FALSE(isProcessed(b.front().standalone(scratchB), 0));
    EXPECT_TRUE(isProcessed(b.front().standalone(scratchB), 1));
}

// Each action an envelope names (once, however often named; an unknown one not at all) makes its text as the
// envelope is parsed, and the item queued on it takes that text instead of being prepared; an envelope
// without what its parse knew is prepared as before.
TEST_F(ActionsManagerTest, TextsMadeAsAnEnvelopeWasParsedGoToTheActionsThatMadeThem) {
    ActionsManager manager(log_, true, testFactory);
    manager.updateActions({action(0, 1), action(1, 2)});
    const auto first = std::static_pointer_cast<RecordingAction>(manager.thread(kIds[0]));
    const auto second = std::static_pointer_cast<RecordingAction>(manager.thread(kIds[1]));
    const PBData parsed = envelopeFor({kIds[1], kIds[0], kIds[1], "00000000-0000-0000-0000-0000000000ff"});
    dorvane::velmora::collector::Renderings made = manager.renderDecoded(parsed, 64);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(first->rendered.load(), 1);
    EXPECT_EQ(second->rendered.load(), 1);

    std::vector<dorvane::velmora::collector::DecodedInfo> decoded(1);
    decoded[0].encodedSize = 64;
    decoded[0].renderings = std::move(made);
    manager.dispatchDecoded({PBData(parsed)}, std::move(decoded), true);
    manager.dispatchDecoded({PBData(parsed)}, {}, true);
    for (const auto& thread : {first, second}) {
        const std::list<QueuedEnvelope> queued = thread->takeQueue();
        ASSERT_EQ(queued.size(), 2u);
        ASSERT_NE(queued.front().rendering(), nullptr);
        EXPECT_EQ(queued.front().rendering()->layout, thread->mark());
        EXPECT_EQ(queued.front().encodedSize(), 64u);
        ASSERT_NE(queued.back().rendering(), nullptr);
        EXPECT_EQ(queued.back().rendering()->layout, RecordingAction::kPreparedMark);
    }
}

// The decoding threads dispatch side by side while the configuration changes under them: every envelope is
// prepared for its action and queued on it once, each thread's in its order.
TEST_F(ActionsManagerTest, DecodingThreadsDispatchAtOnceWhileTheActionsChange) {
    // On the machine's clock: the set clock would run a stop's ten seconds at once, and a replay busy beside
    // four decoding threads would be given up on (its action then kept beyond the test and its clock).
    win32::SystemClock machineClock;
    win32::ScopedClock onMachineTime(machineClock);
    ActionsManager manager(log_, true, testFactory);
    manager.updateActions({action(0, 1), action(1, 2)});
    const auto first = std::static_pointer_cast<RecordingAction>(manager.thread(kIds[0]));
    constexpr int kThreads = 4, kEnvelopes = 500;
    std::vector<std::thread> decoders;
    for (int t = 0; t < kThreads; ++t)
        decoders.emplace_back([&manager, t] {
            for (int n = 0; n < kEnvelopes; ++n) {
                PBData item = envelopeFor({kIds[0], kIds[1]});
                item.set_hostname("lane-" + std::to_string(t));
                item.set_sequencenr(n);
                manager.dispatchItems({std::move(item)});
            }
        });
    // The second action leaves and comes back, the first keeps its thread and gets new settings.
    for (int round = 0; round < 50; ++round) {
        manager.updateActions({action(0, 1)});
        manager.updateActions({action(0, 1), action(1, 2)});
    }
    for (auto& decoder : decoders) decoder.join();
    ASSERT_EQ(manager.thread(kIds[0]), first);
    std::map<std::string, int64_t> next;
    for (const QueuedEnvelope& item : first->takeQueue()) {
        ASSERT_NE(item.rendering(), nullptr);
        EXPECT_EQ(item.rendering()->layout, RecordingAction::kPreparedMark);
        EXPECT_EQ(item.envelope().sequencenr(), next[item.envelope().hostname()]++);
    }
    ASSERT_EQ(next.size(), size_t(kThreads));
    for (const auto& [lane, count] : next) EXPECT_EQ(count, kEnvelopes) << lane;
}

// An action whose type changes is remade under its identifier while decoding threads dispatch to it: every
// envelope is kept once, by the thread its name led to (the old one puts its queue in the backup file, the
// new one takes what follows); none meets a missing thread (event 144).
TEST_F(ActionsManagerTest, AnActionRemadeForANewTypeLosesNothingDispatchedMeanwhile) {
    win32::SystemClock machineClock;
    win32::ScopedClock onMachineTime(machineClock);
    constexpr int kThreads = 4;
    std::vector<int> dispatched(kThreads, 0);
    {
        ActionsManager manager(log_, true, testFactory);
        manager.updateActions({action(1, 1)});
        std::atomic<bool> done{false};
        std::vector<std::thread> decoders;
        for (int t = 0; t < kThreads; ++t)
            decoders.emplace_back([&, t] {
                for (int& n = dispatched[size_t(t)]; !done.load(); ++n) {
                    PBData item = envelopeFor({kIds[1]});
                    item.set_hostname("lane-" + std::to_string(t));
                    item.set_sequencenr(n);
                    manager.dispatchItems({std::move(item)});
                    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a steady stream
                }
            });
        for (int round = 0; round < 10; ++round) manager.updateActions({action(1, round % 2 == 0 ? 2 : 1)});
        done = true;
        for (auto& decoder : decoders) decoder.join();
    }
    // The manager is gone: every thread it made put what it held in the action's backup file, or ahead of
    // its records in the working copy that the next start replays first.
    std::map<std::string, std::vector<int>> seen;
    for (const char* suffix : {".tmp.processing", ".tmp"}) {
        std::ifstream file(home_ + "/temp/action_backup_" + kIds[1] + suffix, std::ios::binary);
        dorvane::velmora::BackupRecordReader reader(file);
        for (PBData e; reader.next(e) == dorvane::velmora::BackupRecordStatus::Record;)
            seen[e.hostname()].push_back(int(e.sequencenr()));
    }
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int>& numbers = seen["lane-" + std::to_string(t)];
        std::sort(numbers.begin(), numbers.end());
        ASSERT_EQ(numbers.size(), size_t(dispatched[size_t(t)])) << t;
        for (int n = 0; n < dispatched[size_t(t)]; ++n) ASSERT_EQ(numbers[size_t(n)], n) << t;
    }
    EXPECT_TRUE(events(144).empty());
}

TEST_F(ActionsManagerTest, MaintenanceRepairsOnlyUnhealthyThreads) {
    ActionsManager manager(log_, true, testFactory);
    manager.updateActions({action(0, 1), action(1, 2)});
    auto sick = std::static_pointer_cast<RecordingAction>(manager.thread(kIds[1]));
    sick->healthy = false;
    manager.workerThreadMaintenance();
    EXPECT_EQ(sick->repairs, 1);
    EXPECT_EQ(std::static_pointer_cast<RecordingAction>(manager.thread(kIds[0]))->repairs, 0);
}

TEST_F(ActionsManagerTest, DestructionStopsEveryThreadAndRefusesDispatch) {
    auto manager = std::make_unique<ActionsManager>(log_, true, testFactory);
    manager->updateActions({action(0, 0), action(1, 1), action(2, 2)});
    std::vector<std::shared_ptr<ActionThread>> threads;
    for (int i = 0; i < 3; ++i) {
        threads.push_back(manager->thread(kIds[i]));
        ASSERT_NE(threads.back(), nullptr);
        EXPECT_TRUE(threads.back()->isRunning());
    }
    manager->dispatchItems({envelopeFor({kIds[0]})});
    manager.reset();
    // Every worker has ended within its stop limit (a worker left running would still report itself here),
    // and what was queued went to the backup file at the stop.
    for (auto& thread : threads) EXPECT_FALSE(thread->isRunning());
    EXPECT_EQ(threads[0]->queueCount(), 0u);
    EXPECT_GT(std::filesystem::file_size(home_ + "/temp/action_backup_" + kIds[0] + ".tmp"), 0u);
}

// As the e-mail action logs its last mail to another action while it stops: its worker, once asked to stop,
// dispatches one envelope through the manager to the action it logs to.
class LogsAsItStops : public RecordingAction {
  public:
    LogsAsItStops(dorvane::logging::LoggingFile& log, const ActionConfig& config, bool withBackup,
                  ActionsManager* const& manager)
        : RecordingAction(log, config, withBackup), manager_(manager) {}
    ~LogsAsItStops() override { stop(); }

  protected:
    void doWork() override {
        while (!stopRequested_.load()) win32::WaitForSingleObject(stopEvent_, win32::INFINITE);
        manager_->dispatchItems({envelopeFor({kIds[1]})});
    }

  private:
    ActionsManager* const& manager_;
};

// The manager's destruction stops every action; what one of them dispatches as it stops still reaches the
// action it names, which keeps it in its backup file with the rest of its queue.
TEST_F(ActionsManagerTest, WhatAnActionDispatchesAsItStopsReachesTheBackupFileOfTheActionItNames) {
    // On the machine's clock: the set clock would run a stop's ten seconds before the worker has dispatched.
    win32::SystemClock machineClock;
    win32::ScopedClock onMachineTime(machineClock);
    ActionsManager* manager = nullptr;
    auto owned = std::make_unique<ActionsManager>(
        log_, true,
        [&manager](dorvane::logging::LoggingFile& log, const ActionConfig& config,
                   bool withBackup) -> std::unique_ptr<ActionThread> {
            if (config.type == 0) return std::make_unique<LogsAsItStops>(log, config, withBackup, manager);
            return std::make_unique<RecordingAction>(log, config, withBackup);
        });
    manager = owned.get();
    manager->updateActions({action(0, 0), action(1, 1)});
    manager->dispatchItems({envelopeFor({kIds[1]})});
    owned.reset();

    std::ifstream file(home_ + "/temp/action_backup_" + kIds[1] + ".tmp", std::ios::binary);
    dorvane::velmora::BackupRecordReader reader(file);
    PBData record;
    int records = 0;
    while (reader.next(record) == dorvane::velmora::BackupRecordStatus::Record) ++records;
    EXPECT_EQ(records, 2);  // the one queued before the stop and the one dispatched during it
    EXPECT_TRUE(events(144).empty());
}

}  // namespace
