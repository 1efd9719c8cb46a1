// Back-pressure from a full action to the agents, in one process: the raw queue, the decoding thread (or
// several, one per lane, each waiting for the full action) and the action manager as the collector wires
// them, two actions (one whose target is down and whose backup file is over its size limit, one that
// delivers), small bounds, and a feeder that pauses like a listener while the raw queue is full. The decoding
// waits instead of the full action's queue growing; nothing is lost, neither when the target comes back nor
// when the collector stops during the wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/uuid/string_generator.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "collector/actions/actions_manager.h"
#include "collector/ingest/queue_buffer.h"
#include "collector/ingest/queue_manager.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "tests/actions/backup_test_support.h"
#include "tests/ingest/ingest_test_support.h"
#include "tests/support/wait.h"

namespace {

using dorvane::velmora::PBData;
using dorvane::velmora::QueuedEnvelope;
using dorvane::velmora::collector::ActionsManager;
using dorvane::velmora::collector::ActionThread;
using dorvane::velmora::collector::BackupProbes;
using dorvane::velmora::collector::QueueBuffer;
using dorvane::velmora::collector::QueueManager;
using dorvane::velmora::configuration::ActionConfig;

constexpr const char* kFull = "00000000-0000-0000-0000-0000000000f1";  // target down, backup file full
constexpr const char* kFine = "00000000-0000-0000-0000-0000000000f2";  // delivers
constexpr int kPerChunk = 10;                                          // envelopes per received chunk

PBData envelope(int64_t seq) {
    PBData e;
    e.set_hostname("wks-" + std::to_string(seq % 7) + std::string(400, 'h'));
    e.set_group("Workstations");
    e.set_sequencenr(seq);
    e.add_action(kFull);
    e.add_action(kFine);
    return e;
}

// Delivers while `reachable`, recording each envelope's number; its backup file reports 1025 MiB while
// `fileFull`, so the file refuses every record.
class TargetAction : public ActionThread {
  public:
    TargetAction(dorvane::logging::LoggingFile& log, const ActionConfig& config, BackupProbes probes,
                 size_t bound, bool reachable)
        : ActionThread(log, config, true, std::move(probes)), reachable(reachable) {
        maxQueuedBytes_ = bound;
    }
    ~TargetAction() override { stop(); }
    bool connect() override { return reachable.load(); }
    bool isConnected() override { return false; }
    bool processItem(QueuedEnvelope& item) override {
        const PBData& e = item.envelope();
        if (delay.count() != 0) std::this_thread::sleep_for(delay);
        std::lock_guard<std::mutex> guard(lock_);
        delivered_.push_back(e.sequencenr());
        ++deliveredCount_;
        return true;
    }
    void disconnect() override {}
    std::vector<int64_t> delivered() {
        std::lock_guard<std::mutex> guard(lock_);
        return delivered_;
    }
    std::vector<int64_t> queued() {
        std::vector<int64_t> out;
        win32::CriticalSectionLock guard(&queueLock_);
        for (const auto& e : queue_) out.push_back(e.envelope().sequencenr());
        return out;
    }
    void setDecodeAhead(size_t bytes) { decodeAheadBytes_ = bytes; }
    std::atomic<bool> reachable;
    std::chrono::microseconds delay{0};  // per item delivered, set before the first

  private:
    std::mutex lock_;
    std::vector<int64_t> delivered_;
};

std::vector<int64_t> sorted(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<int64_t> oneTo(int64_t n) {
    std::vector<int64_t> out;
    for (int64_t i = 1; i <= n; ++i) out.push_back(i);
    return out;
}

// Stops the decoding and decodes, on the test's thread, what it left in the raw queue (what a stop keeps in
// the raw file); the envelopes' sequence numbers.
std::vector<int64_t> stopAndDecodeTheRest(QueueManager& decoding, QueueBuffer& queue,
                                          dorvane::logging::LoggingFile& log) {
    decoding.stop();
    EXPECT_EQ(decoding.runningWorkers(), 0);
    ingest_test::CountingDispatcher undecoded;
    QueueBuffer replay(log, &undecoded);
    for (const auto& chunk : queue.takeUndecoded())
        if (!chunk.closed) replay.addRawPacket(chunk.data.data(), chunk.length(), chunk.connectionKey);
    replay.decodePacketsAndDispatch();
    return undecoded.sequenceNumbers();
}

class BackPressureTest : public backup_test::BackupHome {
  protected:
    void SetUp() override {
        BackupHome::SetUp();
        // The last envelope's cost, the largest: its sequence number takes more bytes than the first's, and
        // the overshoot is counted in whole chunks of the largest.
        cost_ = ActionThread::queuedCost(envelope(kEnvelopes));
        bound_ = 20 * cost_;
        BackupProbes probes;
        probes.fileSize = [this](win32::HANDLE file, int64_t* size) {
            if (!fileFull_.load()) return win32::GetFileSizeEx(file, size);
            *size = 1025ll << 20;
            return true;
        };
        manager_ = std::make_unique<ActionsManager>(
            log_, true, [this, probes](dorvane::logging::LoggingFile& log, const ActionConfig& c, bool) {
                const bool full = c.name == "full";
                return std::make_unique<TargetAction>(log, c, full ? probes : BackupProbes{}, bound_, !full);
            });
        std::vector<ActionConfig> configs;
        for (const char* id : {kFull, kFine}) {
            ActionConfig c(QString::fromStdString(folder_));
            c.name = id == kFull ? "full" : "fine";
            c.type = 1;
            c.enable = true;
            c.use_collector = true;
            c.polling_interval = 0;
            c.uuid = boost::uuids::string_generator()(id);
            configs.push_back(c);
        }
        fullConfig_ = configs[0];
        manager_->updateActions(configs);
        full_ = std::dynamic_pointer_cast<TargetAction>(manager_->thread(kFull));
        fine_ = std::dynamic_pointer_cast<TargetAction>(manager_->thread(kFine));
        ASSERT_TRUE(full_ && fine_);
        queue_ = std::make_unique<QueueBuffer>(log_, manager_.get(), lanes_);
        queue_->setMaxQueuedBytes(8 * kPerChunk * (cost_ + 64));
        decoding_ = std::make_unique<QueueManager>(log_, *queue_);
        ASSERT_TRUE(decoding_->startConsumers());
    }
    void TearDown() override {
        win32::testing::setWriteFaults({});
        stopFeeding_ = true;
        if (feeder_.joinable()) feeder_.join();
        decoding_.reset();
        fileFull_ = false;  // what is still queued goes to the backup file
        full_.reset();
        fine_.reset();
        manager_.reset();
        queue_.reset();
        BackupHome::TearDown();
    }

    // Feeds `count` envelopes in chunks of kPerChunk frames, pausing while the raw queue is full (as a
    // listener stops reading) until it has room again.
    void feed(int count) {
        feeder_ = std::thread([this, count] {
            for (int seq = 1; seq <= count && !stopFeeding_.load();) {
                if (queue_->isFull()) {
                    waiting_ = true;
                    while (!queue_->hasRoom() && !stopFeeding_.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    waiting_ = false;
                    continue;
                }
                std::vector<uint8_t> chunk;
                for (int k = 0; k < kPerChunk && seq <= count; ++k, ++seq) {
                    const auto f = ingest_test::frame(envelope(seq));
                    chunk.insert(chunk.end(), f.begin(), f.end());
                }
                // Chunk by chunk over the connections, so that every lane has some.
                queue_->addRawPacket(chunk.data(), int32_t(chunk.size()),
                                     "192.0.2.7:" + std::to_string(50000 + (seq / kPerChunk) % connections_));
                fed_ = seq - 1;
            }
        });
    }
    // Waits (real time) until `ready`, sampling the full action's queued bytes meanwhile; false after 20 s.
    bool eventually(const std::function<bool()>& ready) {
        return velmora_test::waitUntil(
            [&] {
                peakQueued_ = std::max(peakQueued_, full_->queuedBytes());
                return ready();
            },
            std::chrono::seconds(20), std::chrono::milliseconds(1));
    }
    // Until the decoding is held back: the full action takes no more, the feeder waits for room in the raw
    // queue, and nothing moves any more (the fine action has delivered what reached it and gets nothing new).
    void waitUntilHeldBack() {
        bool still = false;
        for (int attempt = 0; attempt < 50 && !still; ++attempt) {
            ASSERT_TRUE(eventually(
                [&] { return !full_->takesMore() && waiting_.load() && fine_->queueCount() == 0; }));
            const size_t fineBefore = fine_->delivered().size();
            const int fedBefore = fed_.load();
            const size_t queuedBefore = full_->queuedBytes();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            still = fine_->delivered().size() == fineBefore && fed_.load() == fedBefore &&
                    full_->queuedBytes() == queuedBefore && waiting_.load();
        }
        ASSERT_TRUE(still) << "the decoding is held back and the feeder stays paused";
        EXPECT_LT(fed_.load(), kEnvelopes);
        EXPECT_LT(fine_->delivered().size(), size_t(kEnvelopes));
        // One chunk per lane may pass the bound, no more.
        peakQueued_ = std::max(peakQueued_, full_->queuedBytes());
        EXPECT_LE(peakQueued_, bound_ + overshoot());
        EXPECT_GE(peakQueued_, bound_ / 2);
    }

    // The target stays down: the fine action gets everything; the full one keeps each envelope once, in
    // memory within its bound or in its backup file.
    void expectAllKeptOrDelivered() {
        ASSERT_TRUE(eventually([&] { return fine_->delivered().size() >= size_t(kEnvelopes); }));
        EXPECT_TRUE(full_->delivered().empty());
        std::vector<int64_t> kept = full_->queued();
        for (const PBData& e : backup_test::readBackupFile(fullConfig_.actionBackupFileName()))
            kept.push_back(e.sequencenr());
        EXPECT_EQ(sorted(kept), oneTo(kEnvelopes));
        EXPECT_EQ(sorted(fine_->delivered()), oneTo(kEnvelopes));
        EXPECT_LE(peakQueued_, bound_ + overshoot());
    }

    // Each lane may hand over one chunk past the full action's bound before it waits.
    size_t overshoot() const { return lanes_ * kPerChunk * cost_; }

    static constexpr int kEnvelopes = 3000;
    size_t lanes_ = 1;
    int connections_ = 1;
    size_t cost_ = 0;
    size_t bound_ = 0;
    ActionConfig fullConfig_;
    size_t peakQueued_ = 0;
    std::atomic<bool> fileFull_{true};
    std::atomic<bool> stopFeeding_{false};
    std::atomic<bool> waiting_{false};
    std::atomic<int> fed_{0};
    std::thread feeder_;
    std::unique_ptr<ActionsManager> manager_;
    std::shared_ptr<TargetAction> full_;
    std::shared_ptr<TargetAction> fine_;

    // The full action's target comes back: both actions get every envelope once, the queue within its bound.
    void expectEverythingOnceWhenTheTargetIsBack() {
        full_->reachable = true;
        ASSERT_TRUE(eventually([&] {
            return full_->delivered().size() >= size_t(kEnvelopes) &&
                   fine_->delivered().size() >= size_t(kEnvelopes);
        }));
        EXPECT_EQ(sorted(full_->delivered()), oneTo(kEnvelopes));
        EXPECT_EQ(sorted(fine_->delivered()), oneTo(kEnvelopes));
        EXPECT_LE(peakQueued_, bound_ + overshoot());
    }

    std::unique_ptr<QueueBuffer> queue_;
    std::unique_ptr<QueueManager> decoding_;
};

TEST_F(BackPressureTest, AFullActionHoldsTheDecodingBackAndEveryActionGetsEverythingOnceWhenItsTargetIsBack) {
    feed(kEnvelopes);
    waitUntilHeldBack();
    EXPECT_EQ(events(900).size(), 1u);
    EXPECT_TRUE(full_->delivered().empty());

    expectEverythingOnceWhenTheTargetIsBack();
    EXPECT_EQ(events(900).size(), 1u) << "the size limit is reported once";
}

// Eight connections over four lanes: every lane's thread waits for the full action, and all go on once it
// takes items again (the first woken passes the wake on).
class BackPressureLanesTest : public BackPressureTest {
  protected:
    BackPressureLanesTest() {
        lanes_ = 4;
        connections_ = 8;
    }
};

TEST_F(BackPressureLanesTest, EveryLaneWaitsForAFullActionAndAllGoOnWhenItsTargetIsBack) {
    feed(kEnvelopes);
    waitUntilHeldBack();
    expectEverythingOnceWhenTheTargetIsBack();
}

// The backup file refuses records (over its size limit, or every write fails as on a full disk) and then
// takes them again while the target stays down: the decoding goes on, the full action keeps what it holds in
// memory within its bound and the rest in its backup file, and the other action gets everything.
TEST_F(BackPressureTest, ABackupFileBackUnderItsLimitReleasesTheDecodingWhileTheTargetStaysDown) {
    feed(kEnvelopes);
    waitUntilHeldBack();
    EXPECT_EQ(events(900).size(), 1u);
    fileFull_ = false;
    expectAllKeptOrDelivered();
}

TEST_F(BackPressureTest, ABackupFileWhoseWritesFailHoldsTheDecodingBackUntilTheyWorkAgain) {
    fileFull_ = false;
    const std::string backup = fullConfig_.actionBackupFileName();
    std::atomic<bool> failing{true};
    win32::testing::setWriteFaults([&](const std::string& path, uint32_t) {
        return failing.load() && path == backup ? win32::testing::WriteFault{0, win32::ERROR_DISK_FULL}
                                                : win32::testing::WriteFault{};
    });
    feed(kEnvelopes);
    waitUntilHeldBack();
    EXPECT_TRUE(backup_test::readBackupFile(backup).empty());
    failing = false;
    expectAllKeptOrDelivered();
    win32::testing::setWriteFaults({});
}

TEST_F(BackPressureTest, AStopDuringTheWaitEndsItAndKeepsTheHeldChunksUndecoded) {
    feed(kEnvelopes);
    waitUntilHeldBack();
    stopFeeding_ = true;
    feeder_.join();
    const std::vector<int64_t> raw = stopAndDecodeTheRest(*decoding_, *queue_, log_);
    EXPECT_FALSE(raw.empty());

    // Every envelope fed is, for each action, either with it (delivered or queued) or still undecoded.
    ASSERT_TRUE(eventually([&] { return fine_->queueCount() == 0; }));
    std::vector<int64_t> full = full_->queued();
    std::vector<int64_t> fine = fine_->delivered();
    full.insert(full.end(), raw.begin(), raw.end());
    fine.insert(fine.end(), raw.begin(), raw.end());
    EXPECT_EQ(sorted(full), oneTo(fed_.load()));
    EXPECT_EQ(sorted(fine), oneTo(fed_.load()));
}

// One action whose target keeps up, but slowly, behind fast decoding over four lanes: the decoding waits
// once the action has its decode-ahead amount in hand (its queue stays near that, far below its bound, and
// nothing goes to its backup file), and every record arrives once, in order per connection. A target that is
// down instead fills the queue to its bound and then the backup file, as it does without the decode-ahead.
class DecodeAheadTest : public backup_test::BackupHome {
  protected:
    static constexpr int kEnvelopes = 3000;
    static constexpr size_t kLanes = 4;
    static constexpr int kConnections = 8;

    void start(bool reachable, std::chrono::microseconds delay) {
        // The last envelope's cost, the largest: its sequence number takes more bytes than the first's, and
        // the overshoot is counted in whole chunks of the largest.
        cost_ = ActionThread::queuedCost(envelope(kEnvelopes));
        ahead_ = 4 * kPerChunk * cost_;
        bound_ = 30 * kPerChunk * cost_;
        manager_ = std::make_unique<ActionsManager>(
            log_, true, [=, this](dorvane::logging::LoggingFile& log, const ActionConfig& c, bool) {
                auto action = std::make_unique<TargetAction>(log, c, BackupProbes{}, bound_, reachable);
                action->setDecodeAhead(ahead_);
                action->delay = delay;
                return action;
            });
        ActionConfig c(QString::fromStdString(folder_));
        c.name = "slow";
        c.type = 1;
        c.enable = true;
        c.use_collector = true;
        c.polling_interval = 0;
        c.uuid = boost::uuids::string_generator()(kFull);
        config_ = c;
        manager_->updateActions({c});
        action_ = std::dynamic_pointer_cast<TargetAction>(manager_->thread(kFull));
        ASSERT_TRUE(action_);
        queue_ = std::make_unique<QueueBuffer>(log_, manager_.get(), kLanes);
        queue_->setMaxQueuedBytes(8 * kPerChunk * (cost_ + 64));
        decoding_ = std::make_unique<QueueManager>(log_, *queue_);
        ASSERT_TRUE(decoding_->startConsumers());
        // Chunks of kPerChunk envelopes, each connection's in turn, pausing like a listener while the raw
        // queue is full.
        feeder_ = std::thread([this] {
            for (int seq = 1, chunk = 0; seq <= kEnvelopes && !stopFeeding_.load(); ++chunk) {
                while (queue_->isFull() && !stopFeeding_.load()) {
                    waiting_ = true;
                    while (!queue_->hasRoom() && !stopFeeding_.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    waiting_ = false;
                }
                std::vector<uint8_t> bytes;
                for (int k = 0; k < kPerChunk && seq <= kEnvelopes; ++k, ++seq) {
                    const auto f = ingest_test::frame(envelope(seq));
                    bytes.insert(bytes.end(), f.begin(), f.end());
                }
                queue_->addRawPacket(bytes.data(), int32_t(bytes.size()), connectionOf(chunk));
                fed_ = seq - 1;
            }
        });
    }
    void TearDown() override {
        stopFeeding_ = true;
        if (feeder_.joinable()) feeder_.join();
        decoding_.reset();
        action_.reset();
        manager_.reset();
        queue_.reset();
        BackupHome::TearDown();
    }
    static std::string connectionOf(int chunk) {
        return "192.0.2.9:" + std::to_string(40000 + chunk % kConnections);
    }
    // Waits (real time, up to 30 s) until `ready`, sampling the action's queued bytes meanwhile.
    bool eventually(const std::function<bool()>& ready) {
        return velmora_test::waitUntil(
            [&] {
                peakQueued_ = std::max(peakQueued_, action_->queuedBytes());
                return ready();
            },
            std::chrono::seconds(30), std::chrono::milliseconds(1));
    }
    // Each lane may hand over one chunk past the amount before it waits.
    size_t overshoot() const { return kLanes * kPerChunk * cost_; }

    size_t cost_ = 0;
    size_t ahead_ = 0;
    size_t bound_ = 0;
    size_t peakQueued_ = 0;
    ActionConfig config_;
    std::atomic<bool> stopFeeding_{false};
    std::atomic<bool> waiting_{false};
    std::atomic<int> fed_{0};
    std::thread feeder_;
    std::unique_ptr<ActionsManager> manager_;
    std::shared_ptr<TargetAction> action_;
    std::unique_ptr<QueueBuffer> queue_;
    std::unique_ptr<QueueManager> decoding_;
};

TEST_F(DecodeAheadTest, ASlowTargetThatKeepsUpHoldsTheDecodingAtTheAmountAndGetsEveryRecordOnceInOrder) {
    start(true, std::chrono::microseconds(300));
    ASSERT_TRUE(eventually([&] { return action_->delivered().size() >= size_t(kEnvelopes); }));
    const std::vector<int64_t> delivered = action_->delivered();
    EXPECT_EQ(sorted(delivered), oneTo(kEnvelopes));
    // Per connection in the order sent: a connection's envelopes are its chunks', in chunk order.
    std::map<std::string, int64_t> last;
    for (const int64_t seq : delivered) {
        int64_t& previous = last[connectionOf(int((seq - 1) / kPerChunk))];
        EXPECT_GT(seq, previous);
        previous = seq;
    }
    EXPECT_LE(peakQueued_, ahead_ + overshoot());
    EXPECT_TRUE(backup_test::readBackupFile(config_.actionBackupFileName()).empty());
}

TEST_F(DecodeAheadTest, ATargetThatIsDownFillsTheQueueToItsBoundAndThenTheBackupFile) {
    start(false, std::chrono::microseconds(0));
    const std::string backup = config_.actionBackupFileName();
    std::vector<int64_t> kept;
    ASSERT_TRUE(eventually([&] {
        if (fed_.load() < kEnvelopes || action_->queueCount() == 0) return false;
        kept = action_->queued();
        for (const PBData& e : backup_test::readBackupFile(backup)) kept.push_back(e.sequencenr());
        return kept.size() >= size_t(kEnvelopes);
    }));
    EXPECT_EQ(sorted(kept), oneTo(kEnvelopes));
    EXPECT_GE(peakQueued_, bound_ / 2);
    EXPECT_LE(peakQueued_, bound_ + overshoot());
    EXPECT_TRUE(action_->delivered().empty());
}

TEST_F(DecodeAheadTest, AStopEndsTheWaitForATargetThatKeepsUpAndKeepsTheHeldChunksUndecoded) {
    start(true, std::chrono::milliseconds(20));
    ASSERT_TRUE(eventually([&] { return action_->holdsDecodingBack() && waiting_.load(); }));
    stopFeeding_ = true;
    feeder_.join();
    const std::vector<int64_t> raw = stopAndDecodeTheRest(*decoding_, *queue_, log_);
    EXPECT_FALSE(raw.empty());
    // Every envelope fed is with the action (delivered or queued) or still undecoded, once.
    manager_.reset();  // stops the action, which hands what it still holds to its backup file
    std::vector<int64_t> all = action_->delivered();
    for (const PBData& e : backup_test::readBackupFile(config_.actionBackupFileName()))
        all.push_back(e.sequencenr());
    all.insert(all.end(), raw.begin(), raw.end());
    EXPECT_EQ(sorted(all), oneTo(fed_.load()));
}

}  // namespace
