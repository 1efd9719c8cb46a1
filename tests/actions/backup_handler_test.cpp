// The backup handler on its own, against a fake owner: records written and replayed, the size, free-space,
// copy and reachability failures with their events, the retry schedule on a set clock, a stop in the middle
// of a replay, short writes, damaged files cut or corrupted anywhere in their last record, and the working
// copy that stays until the owner holds none of its items (a kill before their delivery loses none).
#include "collector/actions/backup_handler.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/actions/backup_test_support.h"
#include "tests/support/debug_log.h"
#include "tests/support/wait.h"

namespace {

using namespace backup_test;
using dorvane::velmora::collector::BackupProbes;
using velmora_test::waitUntil;

// Exposes the stop flag, so a test can let the replay go on once a stop has been asked for.
class TestHandler : public ClientBackupHandler {
  public:
    using ClientBackupHandler::ClientBackupHandler;
    bool stopping() const { return stopRequested_.load(); }
};

class BackupHandlerTest : public BackupHome {
  protected:
    std::unique_ptr<TestHandler> handler(BackupProbes probes = {}) {
        return std::make_unique<TestHandler>(client_, log_, file_, QString("Velmora Collector"),
                                             std::move(probes));
    }
    // Writes `count` items numbered from `first` through a handler, as a stopping action would.
    void dump(int64_t first, int count) {
        std::list<PBData> queue;
        for (int i = 0; i < count; ++i) queue.push_back(envelope(first + i));
        auto h = handler();
        EXPECT_EQ(h->dumpToFile(queue), count);
    }
    static std::vector<int64_t> range(int64_t first, int count) {
        std::vector<int64_t> out;
        for (int i = 0; i < count; ++i) out.push_back(first + i);
        return out;
    }
    // Replays the file with a new handler on its own thread and waits until that thread has ended.
    void replayOnThread(TestHandler& h) {
        ASSERT_TRUE(h.start());
        for (int i = 0; i < 2000 && h.isRunning(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_FALSE(h.isRunning());
    }

    win32::ManualClock clock_{1700000000};
    win32::ScopedClock clockScope_{clock_};
    FakeClient client_;
};

TEST_F(BackupHandlerTest, RecordsWrittenAtStopAreReplayedOnceAtTheNextStart) {
    // A record keeps what the collector does not know: unknown fields at any depth come back unchanged.
    std::list<PBData> queue{envelope(1), envelope(2), envelope(3)};
    queue.back().mutable_unknown_fields()->AddVarint(999, 42);
    {
        auto h = handler();
        EXPECT_FALSE(h->isReadyToReplay());  // created empty
        EXPECT_EQ(h->dumpToFile(queue), 3);
        EXPECT_TRUE(h->isReadyToReplay());
    }
    std::string expected;
    for (const auto& e : queue) expected += asText(record(e));
    EXPECT_EQ(readFile(file_), expected);

    client_.deliversAtOnce = true;
    auto h = handler();
    ASSERT_TRUE(h->isReadyToReplay());
    EXPECT_TRUE(h->parseAndProcess());
    const auto items = client_.items();
    ASSERT_EQ(items.size(), 3u);
    auto it = queue.begin();
    for (const auto& item : items) EXPECT_EQ(item.SerializeAsString(), (it++)->SerializeAsString());
    EXPECT_EQ(client_.disconnects.load(), 1);  // the probe's connection was not left open

    // The items are delivered: the copy is gone and an empty backup file is left, ready for the next stop.
    EXPECT_EQ(files(), std::vector<std::string>{std::filesystem::path(file_).filename().string()});
    EXPECT_EQ(readFile(file_), "");
    EXPECT_FALSE(h->isReadyToReplay());
    const auto done = events(902);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].strings, (std::vector<std::string>{file_, "3"}));
    EXPECT_EQ(done[0].type, 4);  // information

    // A second attempt finds nothing to do.
    EXPECT_FALSE(h->parseAndProcess());
    EXPECT_EQ(client_.items().size(), 3u);
}

TEST_F(BackupHandlerTest, ALargeReplayPausesAfterEveryHundredItems) {
    dump(1, 250);
    auto h = handler();
    const uint64_t before = win32::GetTickCount64();
    EXPECT_TRUE(h->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 250));
    EXPECT_EQ(win32::GetTickCount64() - before, 2000u);  // two pauses of one second
    EXPECT_EQ(events(902).at(0).strings.at(1), "250");
}

TEST_F(BackupHandlerTest, AnAlreadyConnectedTargetIsNotConnectedAgain) {
    dump(1, 2);
    client_.connected_ = true;
    auto h = handler();
    EXPECT_TRUE(h->parseAndProcess());
    EXPECT_TRUE(client_.connectTicks().empty());
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 2));
}

TEST_F(BackupHandlerTest, AnUnreachableTargetGetsNothingAndTheFileStays) {
    dump(1, 3);
    const std::string before = readFile(file_);
    client_.reachable = false;
    auto h = handler();
    EXPECT_FALSE(h->parseAndProcess());
    EXPECT_TRUE(client_.items().empty());
    EXPECT_EQ(readFile(file_), before);
    EXPECT_FALSE(exists(h->processingFileName()));
    EXPECT_TRUE(h->isReadyToReplay());
    const auto unreachable = events(904);
    ASSERT_EQ(unreachable.size(), 1u);
    EXPECT_EQ(unreachable[0].strings, std::vector<std::string>{file_});
    EXPECT_EQ(unreachable[0].type, 1);  // error
    EXPECT_EQ(client_.disconnects.load(), 0);
}

TEST_F(BackupHandlerTest, TheProbeWaitsForADeliveryPass) {
    dump(1, 1);
    auto h = handler();
    std::atomic<bool> done{false};
    client_.deliveryLock().lock();  // a pass is using the connection
    std::thread replay([&] {
        h->parseAndProcess();
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(client_.connectTicks().empty());
    client_.deliveryLock().unlock();
    replay.join();
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 1));
}

TEST_F(BackupHandlerTest, AFailedCopyKeepsTheBackupFileAndReports903) {
    dump(1, 2);
    const std::string before = readFile(file_);
    auto h = handler();
    std::filesystem::create_directory(h->processingFileName());  // the copy cannot take that name
    EXPECT_FALSE(h->parseAndProcess());
    EXPECT_TRUE(client_.items().empty());
    EXPECT_EQ(readFile(file_), before);
    EXPECT_TRUE(h->isReadyToReplay());  // opened again
    const auto failed = events(903);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].strings, (std::vector<std::string>{file_, "Access is denied."}));

    // Once the obstacle is gone the same handler replays, and writes still go to the reopened file.
    std::filesystem::remove(h->processingFileName());
    h->writeToFile(envelope(3));
    EXPECT_TRUE(h->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 3));
}

struct LimitCase {
    const char* name;
    int64_t fileBytes;  // a sparse file of this size before the write (-1: the probe fails)
    int64_t freeBytes;  // -1: the probe fails
    bool written;
    uint32_t event;                    // 0: none
    std::vector<std::string> strings;  // of the event
};

TEST_F(BackupHandlerTest, SizeAndFreeSpaceLimitsStopWritingWithOneEventEach) {
    constexpr int64_t kMiB = 1024 * 1024;
    const std::vector<LimitCase> kCases = {
        {"small file, space enough", 10, 65 * kMiB, true, 0, {}},
        {"1024 MiB and a bit is still written", 1025 * kMiB - 200, 65 * kMiB, true, 0, {}},
        {"1025 MiB is full", 1025 * kMiB, 65 * kMiB, false, 900, {"1024"}},
        {"size unknown: written", -1, 65 * kMiB, true, 0, {}},
        {"exactly 64 MiB free", 10, 64 * kMiB, true, 0, {}},
        {"less than 64 MiB free", 10, 64 * kMiB - 1, false, 901, {"", "64"}},
        {"free space unknown: written", 10, -1, true, 0, {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(win32::eventLogFilePath());
        std::filesystem::remove(file_);
        if (c.fileBytes >= 0) {
            std::ofstream(file_, std::ios::binary);
            std::filesystem::resize_file(file_, uintmax_t(c.fileBytes));  // sparse: takes no disk space
        }
        BackupProbes probes;
        probes.freeSpace = [&](const char* folder, uint64_t* free) {
            EXPECT_EQ(std::string(folder), folder_);
            if (c.freeBytes < 0) {
                win32::SetLastError(win32::ERROR_NOT_SUPPORTED);
                return false;
            }
            *free = uint64_t(c.freeBytes);
            return true;
        };
        if (c.fileBytes < 0) {
            probes.fileSize = [](win32::HANDLE, int64_t*) {
                win32::SetLastError(win32::ERROR_ACCESS_DENIED);
                return false;
            };
        }
        auto h = handler(probes);
        const int64_t before = c.fileBytes < 0 ? 0 : c.fileBytes;
        h->writeToFile(envelope(1));
        h->writeToFile(envelope(2));
        const int64_t grown = int64_t(std::filesystem::file_size(file_)) - before;
        EXPECT_EQ(grown, c.written ? int64_t(record(envelope(1)).size() + record(envelope(2)).size()) : 0);
        const auto reported = events();
        if (c.event == 0) {
            EXPECT_TRUE(reported.empty());
        } else {
            ASSERT_EQ(reported.size(), 1u);  // once per handler, though two items were dropped
            EXPECT_EQ(reported[0].id, c.event);
            std::vector<std::string> strings = c.strings;
            if (c.event == 901) strings[0] = folder_;
            EXPECT_EQ(reported[0].strings, strings);
            // A new handler reports again.
            auto again = handler(probes);
            again->writeToFile(envelope(3));
            EXPECT_EQ(events().size(), 2u);
        }
    }
}

// What a stop hands over has nowhere else to go: the stop's dump takes a file past its size limit (the queue
// it writes is bounded), reporting 900 once, while the running action's writes stay refused before and after;
// the free-space reserve still refuses the dump.
TEST_F(BackupHandlerTest, AStopsDumpGoesPastTheSizeLimitButNotPastTheFreeSpaceReserve) {
    constexpr int64_t kMiB = 1024 * 1024;
    for (const bool diskLow : {false, true}) {
        SCOPED_TRACE(diskLow ? "disk low" : "file full");
        std::filesystem::remove(win32::eventLogFilePath());
        std::filesystem::remove(file_);
        std::ofstream(file_, std::ios::binary);
        const int64_t before = diskLow ? 10 : 1025 * kMiB;
        std::filesystem::resize_file(file_, uintmax_t(before));  // sparse: takes no disk space
        BackupProbes probes;
        probes.freeSpace = [&](const char*, uint64_t* free) {
            *free = uint64_t(diskLow ? 64 * kMiB - 1 : 65 * kMiB);
            return true;
        };
        auto h = handler(probes);
        EXPECT_FALSE(h->writeToFile(envelope(1)));
        EXPECT_EQ(h->dumpToFile(std::list<PBData>{envelope(2), envelope(3)}), diskLow ? 0 : 2);
        EXPECT_FALSE(h->writeToFile(envelope(4)));
        const int64_t grown = int64_t(std::filesystem::file_size(file_)) - before;
        EXPECT_EQ(grown, diskLow ? 0 : int64_t(record(envelope(2)).size() + record(envelope(3)).size()));
        const auto reported = events();
        ASSERT_EQ(reported.size(), 1u);
        EXPECT_EQ(reported[0].id, diskLow ? 901u : 900u);
    }
}

TEST_F(BackupHandlerTest, AShortWriteIsCutBackSoTheFileStaysAligned) {
    auto h = handler();
    h->writeToFile(envelope(1));
    const auto size = std::filesystem::file_size(file_);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved;
    lowered.rlim_cur = size + 10;  // the next record's length and a few body bytes fit, the rest fails
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
    h->writeToFile(envelope(2, 200));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);
    EXPECT_EQ(std::filesystem::file_size(file_), size);

    h->writeToFile(envelope(3));
    EXPECT_TRUE(h->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), (std::vector<int64_t>{1, 3}));
    EXPECT_TRUE(events(903).empty());
}

TEST_F(BackupHandlerTest, AFileThatCannotBeOpenedIsNeitherReplayedNorWritten) {
    file_ = folder_ + "/missing/action_backup_x.tmp";
    auto h = handler();
    EXPECT_FALSE(h->isReadyToReplay());
    h->writeToFile(envelope(1));
    EXPECT_FALSE(exists(file_));
    EXPECT_FALSE(h->isReadyToReplay());
}

TEST_F(BackupHandlerTest, RetriesFollowTheGrowingIntervalUntilTheTargetIsReachable) {
    dump(1, 3);
    client_.reachable = false;
    client_.deliversAtOnce = true;
    // Unreachable for the start-up pass and seven more attempts; the ninth attempt replays.
    client_.afterConnect = [&](int connects) {
        if (connects == 8) client_.reachable = true;
    };
    auto h = handler();
    replayOnThread(*h);
    const auto ticks = client_.connectTicks();
    ASSERT_EQ(ticks.size(), 9u);
    std::vector<uint64_t> gaps;
    for (size_t i = 1; i < ticks.size(); ++i) gaps.push_back((ticks[i] - ticks[i - 1]) / 1000);
    EXPECT_EQ(gaps, (std::vector<uint64_t>{0, 30, 60, 120, 240, 480, 960, 960}));
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 3));
    EXPECT_EQ(events(904).size(), 8u);
    EXPECT_EQ(events(902).size(), 1u);
    // After the replay the thread slept once more, found the file empty and ended with the interval reset.
    EXPECT_EQ(h->retryInterval(), ClientBackupHandler::kFirstRetryMs);
    EXPECT_EQ(readFile(file_), "");
}

// The action wakes a running replay after a pass that delivered, when more went to the file meanwhile. A
// wake that comes while the replay waits on its own (here for room in the action's queue) still counts: the
// record written meanwhile follows at once, not after the retry interval.
TEST_F(BackupHandlerTest, AWakeWhileTheReplayWaitsForRoomBringsTheRecordsWrittenMeanwhileAtOnce) {
    dump(1, 3);
    client_.reachable = false;  // the start-up pass fails, so the replay runs its retry loop
    client_.deliversAtOnce = true;
    client_.afterConnect = [&](int connects) {
        if (connects == 1) client_.reachable = true;
    };
    auto h = handler();
    bool woken = false;
    client_.room = [&] {
        if (woken) return true;
        woken = true;
        EXPECT_TRUE(h->writeToFile(envelope(4)));
        h->wake();
        return false;
    };
    std::vector<uint64_t> ticks;
    client_.onItem = [&](int) { ticks.push_back(win32::GetTickCount64()); };
    replayOnThread(*h);
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 4));
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_LT(ticks[3] - ticks[2], uint64_t(ClientBackupHandler::kFirstRetryMs))
        << "the record written during the replay waited for the retry interval";
    EXPECT_EQ(readFile(file_), "");
}

// An action whose arrivals follow its earlier records into the file while they wait there has no pass that
// could wake the replay: a record written during a replay that the target took follows at once, without a
// wake, and the thread ends once the file is empty. A target that is down still waits the retry interval.
TEST_F(BackupHandlerTest, ARecordWrittenDuringAReplayFollowsAtOnceWithoutAWake) {
    dump(1, 3);
    client_.reachable = false;  // the start-up pass and the first attempt fail
    client_.deliversAtOnce = true;
    client_.afterConnect = [&](int connects) {
        if (connects == 2) client_.reachable = true;
    };
    auto h = handler();
    std::vector<uint64_t> ticks;
    client_.onItem = [&](int items) {
        ticks.push_back(win32::GetTickCount64());
        if (items == 3) {
            EXPECT_TRUE(h->writeToFile(envelope(4)));
        }
    };
    replayOnThread(*h);
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 4));
    ASSERT_EQ(ticks.size(), 4u);
    EXPECT_EQ(ticks[0] - client_.connectTicks()[1], uint64_t(ClientBackupHandler::kFirstRetryMs));
    EXPECT_EQ(ticks[3], ticks[2]) << "the record written during the replay waited for the retry interval";
    EXPECT_EQ(readFile(file_), "");
    EXPECT_EQ(h->retryInterval(), ClientBackupHandler::kFirstRetryMs);
}

TEST_F(BackupHandlerTest, AStartUpPassThatSucceedsEndsTheThreadAtOnce) {
    dump(1, 2);
    auto h = handler();
    const uint64_t before = win32::GetTickCount64();
    replayOnThread(*h);
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 2));
    EXPECT_EQ(win32::GetTickCount64(), before);  // no retry sleep
}

// A replay stopped after 50 of 120 records leaves the rest in its working copy; the owner's stop then writes
// the 50 it holds ahead of that rest, and ahead of the records that an overflow wrote to the file meanwhile:
// into the empty file, or into a new working copy in front of the file. The next start replays every record
// once, in the order it arrived.
TEST_F(BackupHandlerTest, AStopDuringAReplayPutsTheRestBackIntoTheBackupFile) {
    int64_t handedBytes = 0;  // the 50 records handed over
    for (int i = 1; i <= 50; ++i) handedBytes += int64_t(record(envelope(i)).size());
    for (const bool newerInFile : {false, true}) {
        SCOPED_TRACE(newerInFile ? "newer records in the file" : "the file empty");
        FakeClient client;
        const auto handlerOf = [&](FakeClient& owner) {
            return std::make_unique<TestHandler>(owner, log_, file_, QString("Velmora Collector"));
        };
        std::filesystem::remove(file_);
        dump(1, 120);
        const std::string original = readFile(file_);
        // Time moves only when the test says so: the stop's polls wait for it.
        clock_.setMode(win32::ManualClock::Mode::Block);
        auto h = handlerOf(client);
        std::mutex gate;
        std::condition_variable released;
        bool reached = false, go = false;
        client.onItem = [&](int items) {
            if (items != 50) return;
            std::unique_lock<std::mutex> lock(gate);
            reached = true;
            released.notify_all();
            released.wait(lock, [&] { return go; });
        };
        ASSERT_TRUE(h->start());
        {
            std::unique_lock<std::mutex> lock(gate);
            ASSERT_TRUE(released.wait_for(lock, std::chrono::seconds(10), [&] { return reached; }));
        }
        // The queue is full: newer records go to the file, behind the copy's.
        for (int64_t n = 121; newerInFile && n <= 125; ++n) EXPECT_TRUE(h->writeToFile(envelope(n)));
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            EXPECT_TRUE(h->stop());
            stopped = true;
        });
        while (!h->stopping()) std::this_thread::yield();
        {
            std::lock_guard<std::mutex> lock(gate);
            go = true;
        }
        released.notify_all();
        while (!stopped.load()) {
            clock_.advance(250);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        stopper.join();
        clock_.setMode(win32::ManualClock::Mode::Advance);

        EXPECT_EQ(client.sequenceNumbers(), range(1, 50));
        // The records not yet replayed stay in the copy, which keeps the 50 handed over too until the owner's
        // stop has written them.
        EXPECT_EQ(readFile(h->processingFileName()), original);
        EXPECT_EQ(readBackupFile(file_).size(), newerInFile ? 5u : 0u);
        EXPECT_TRUE(h->holdsCopy());
        EXPECT_EQ(h->copyHandedTo(), handedBytes);
        EXPECT_FALSE(h->releaseHeldCopy());
        // The owner's stop: the 50 go ahead of the copy's rest.
        std::list<PBData> held;
        for (const PBData& e : client.items()) held.push_back(e);
        EXPECT_EQ(h->dumpToFile(held), 50);
        EXPECT_FALSE(h->holdsCopy());
        EXPECT_FALSE(exists(h->aheadFileName()));
        if (newerInFile) {
            // Into a new working copy: the 50, then the rest; the file keeps the newer records behind them.
            EXPECT_EQ(readFile(h->processingFileName()), original);
            EXPECT_EQ(readBackupFile(file_).size(), 5u);
        } else {
            EXPECT_EQ(readFile(file_), original);
            EXPECT_FALSE(exists(h->processingFileName()));
        }
        h.reset();

        // The next start replays every record once, in arrival order.
        FakeClient next;
        next.deliversAtOnce = true;
        auto replay = handlerOf(next);
        EXPECT_TRUE(replay->parseAndProcess());  // the copy, then the file
        EXPECT_EQ(next.sequenceNumbers(), range(1, newerInFile ? 125 : 120));
        EXPECT_FALSE(exists(replay->processingFileName()));
        EXPECT_EQ(readFile(file_), "");
    }
}

// The stop's dump after a start-up replay handed records of the working copy to the action: while the copy
// still holds records the action never got (its queue had room for two of five), the queue goes ahead of
// them and the debug log says so; once the copy was handed over whole, the dump is an ordinary one into the
// backup file, said by the dump's own two lines (the file's name, "Dumping records from queue into backup
// file" with the count) alone. Either way the next start replays every record once, in order.
TEST_F(BackupHandlerTest, TheDumpSaysItWentAheadOfTheWorkingCopyOnlyWhileTheCopyStillHoldsRecords) {
    velmora_test::DebugLog log(3, "dump");
    ASSERT_TRUE(log.opened());
    struct Case {
        const char* name;
        size_t room;  // the items the action's queue takes
        bool ahead;
    };
    for (const Case& c :
         {Case{"the copy still holds records", 2, true}, Case{"the copy handed over whole", 5, false}}) {
        SCOPED_TRACE(c.name);
        const size_t from = log.text().size();
        dump(1, 5);
        FakeClient owner;
        owner.room = [&] { return owner.items().size() < c.room; };
        {
            TestHandler h(owner, log.log(), file_, QString("Velmora Collector"));
            ASSERT_TRUE(h.start());
            ASSERT_TRUE(waitUntil([&] { return owner.items().size() == c.room; }));
            EXPECT_TRUE(h.stop());
            EXPECT_TRUE(h.holdsCopy());
            std::list<PBData> held;
            for (const PBData& e : owner.items()) held.push_back(e);
            EXPECT_EQ(h.dumpToFile(held), int32_t(c.room));
        }
        const std::string text = log.text().substr(from);
        const std::string function = "[dorvane::velmora::collector::ClientBackupHandler::dumpToFile] ";
        EXPECT_NE(text.find(function + file_ + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find(function +
                            "Dumping records from queue into backup file: " + std::to_string(c.room) + "\n"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("Queue written ahead") != std::string::npos, c.ahead) << text;
        if (c.ahead) {
            EXPECT_NE(text.find(function + "Queue written ahead of the working copy's records: 2\n"),
                      std::string::npos)
                << text;
        }

        FakeClient next;
        next.deliversAtOnce = true;
        TestHandler replay(next, log.log(), file_, QString("Velmora Collector"));
        EXPECT_TRUE(replay.parseAndProcess());
        EXPECT_EQ(next.sequenceNumbers(), range(1, 5));
        EXPECT_EQ(files(), std::vector<std::string>{std::filesystem::path(file_).filename().string()});
    }
}

// A kill while a stop wrote its queue ahead of the file's records, into a new working copy: in the middle of
// that copy (its last record cut; the old copy and its mark still there), or after the old copy made way and
// before the rename. The next start finishes the new copy (its whole records, then the old copy's rest from
// its mark) and replays it before the file: some records come twice, none is lost.
TEST_F(BackupHandlerTest, AKillWhileAStopWritesAheadLosesNoRecord) {
    const auto records = [](int64_t first, int64_t last) {
        std::vector<uint8_t> bytes;
        for (int64_t n = first; n <= last; ++n) {
            const auto r = record(envelope(n));
            bytes.insert(bytes.end(), r.begin(), r.end());
        }
        return bytes;
    };
    struct Case {
        const char* name;
        bool oldCopyThere;
        std::vector<int64_t> expected;
    };
    std::vector<int64_t> twice = range(21, 20);  // the queue: 21 to 40 (the old copy's, not yet delivered)
    for (int64_t n : range(21, 105)) twice.push_back(n);
    std::vector<int64_t> once = range(21, 105);
    const Case cases[] = {
        {"killed while writing the new copy", true, twice},
        {"killed before the rename", false, once},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        FakeClient client;
        client.deliversAtOnce = true;
        const std::string copy = file_ + ".processing";
        // The old copy: 1 to 120, of which 1 to 20 were delivered (its mark); the file: 121 to 125.
        writeFile(file_, records(121, 125));
        if (c.oldCopyThere) {
            const auto old = records(1, 120);
            writeFile(copy, old);
            char mark[64];
            std::snprintf(mark, sizeof mark, "%020lld %020lld\n",
                          static_cast<long long>(records(1, 20).size()), static_cast<long long>(old.size()));
            std::ofstream(copy + ".progress", std::ios::binary) << mark;
            // The queue half written: 21 to 40, then the first bytes of 41.
            auto partial = records(21, 40);
            const auto cut = record(envelope(41));
            partial.insert(partial.end(), cut.begin(), cut.begin() + 10);
            writeFile(copy + ".new", partial);
        } else {
            writeFile(copy + ".new", records(21, 120));
        }
        ClientBackupHandler h(client, log_, file_, QString("Velmora Collector"));
        EXPECT_FALSE(exists(copy + ".new"));
        EXPECT_FALSE(exists(copy + ".progress"));
        ASSERT_TRUE(h.isReadyToReplay());
        EXPECT_TRUE(h.parseAndProcess());
        EXPECT_EQ(client.sequenceNumbers(), c.expected);
        EXPECT_FALSE(exists(copy));
        EXPECT_EQ(readFile(file_), "");
        EXPECT_FALSE(exists(h.damagedFileName()));
    }
}

// The stop cannot write its new working copy (the disk refuses it): its queue goes behind the file's records
// after all, and the copy is replayed from behind the items it had handed over. Out of their order, but each
// record once.
TEST_F(BackupHandlerTest, AStopThatCannotWriteAheadWritesBehindTheFileAndLosesNoRecord) {
    dump(1, 20);
    {
        auto h = handler();
        EXPECT_TRUE(h->parseAndProcess());  // 1 to 20 handed over, not yet delivered
        ASSERT_TRUE(h->holdsCopy());
        for (int64_t n = 21; n <= 25; ++n) EXPECT_TRUE(h->writeToFile(envelope(n)));  // newer, in the file
        const std::string ahead = h->aheadFileName();
        win32::testing::setWriteFaults([&](const std::string& path, uint32_t) {
            return path == ahead ? win32::testing::WriteFault{0, win32::ERROR_DISK_FULL}
                                 : win32::testing::WriteFault{};
        });
        std::list<PBData> held;
        for (const PBData& e : client_.items()) held.push_back(e);
        EXPECT_EQ(h->dumpToFile(held), 20);
        win32::testing::setWriteFaults({});
        EXPECT_FALSE(h->holdsCopy());
        EXPECT_FALSE(exists(ahead));
        std::vector<int64_t> kept;
        for (const PBData& e : readBackupFile(file_)) kept.push_back(e.sequencenr());
        std::vector<int64_t> behind = range(21, 5);
        for (int64_t n : range(1, 20)) behind.push_back(n);
        EXPECT_EQ(kept, behind);
    }
    FakeClient next;
    next.deliversAtOnce = true;
    ClientBackupHandler h(next, log_, file_, QString("Velmora Collector"));
    EXPECT_TRUE(h.parseAndProcess());
    std::vector<int64_t> got = next.sequenceNumbers();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, range(1, 25));
    EXPECT_FALSE(exists(h.processingFileName()));
}

// A file of three records, its last cut at every byte offset: the first two always arrive, the cut bytes are
// kept beside the file and reported; nothing crashes.
TEST_F(BackupHandlerTest, ATruncatedLastRecordKeepsEverythingBeforeIt) {
    const auto r1 = record(envelope(1)), r2 = record(envelope(2)), r3 = record(envelope(3, 40));
    for (size_t cut = 0; cut < r3.size(); ++cut) {
        SCOPED_TRACE("last record cut after " + std::to_string(cut) + " bytes");
        std::filesystem::remove(win32::eventLogFilePath());
        std::filesystem::remove(file_ + ".damaged");
        FakeClient client;
        client.deliversAtOnce = true;
        std::vector<uint8_t> bytes = r1;
        bytes.insert(bytes.end(), r2.begin(), r2.end());
        bytes.insert(bytes.end(), r3.begin(), r3.begin() + std::ptrdiff_t(cut));
        writeFile(file_, bytes);
        ClientBackupHandler h(client, log_, file_, QString("Velmora Collector"));
        EXPECT_TRUE(h.parseAndProcess());
        EXPECT_EQ(client.sequenceNumbers(), (std::vector<int64_t>{1, 2}));
        EXPECT_EQ(events(902).size(), 1u);
        EXPECT_FALSE(exists(h.processingFileName()));
        EXPECT_EQ(readFile(file_), "");
        if (cut == 0) {
            EXPECT_TRUE(events(903).empty());
            EXPECT_FALSE(exists(h.damagedFileName()));
            continue;
        }
        EXPECT_EQ(readFile(h.damagedFileName()), asText(r3).substr(0, cut));
        const auto damaged = events(903);
        ASSERT_EQ(damaged.size(), 1u);
        EXPECT_EQ(damaged[0].strings.at(0), file_);
        const std::string& reason = damaged[0].strings.at(1);
        EXPECT_NE(reason.find("at byte " + std::to_string(r1.size() + r2.size())), std::string::npos)
            << reason;
        EXPECT_NE(reason.find(std::to_string(cut) + " bytes kept in " + h.damagedFileName()),
                  std::string::npos)
            << reason;
    }
}

struct CorruptionCase {
    const char* name;
    uint32_t length;  // written over the second record's length
    std::vector<int64_t> arrived;
};

TEST_F(BackupHandlerTest, ACorruptedRecordLengthStopsTheReplayThereAndKeepsTheRest) {
    const auto r1 = record(envelope(1)), r2 = record(envelope(2)), r3 = record(envelope(3));
    const uint32_t left = uint32_t(r2.size() + r3.size() - 4);
    const std::vector<CorruptionCase> kCases = {
        {"all bits set", 0xFFFFFFFF, {1}},
        {"one byte beyond the file", left + 1, {1}},
        {"above the record limit", ClientBackupHandler::kMaxRecordBytes + 1, {1}},
        {"zero in the middle", 0, {1}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(win32::eventLogFilePath());
        std::filesystem::remove(file_ + ".damaged");
        std::vector<uint8_t> bytes = r1;
        std::vector<uint8_t> damagedPart = r2;
        for (int i = 0; i < 4; ++i) damagedPart[size_t(i)] = uint8_t(c.length >> (8 * i));
        damagedPart.insert(damagedPart.end(), r3.begin(), r3.end());
        bytes.insert(bytes.end(), damagedPart.begin(), damagedPart.end());
        writeFile(file_, bytes);
        FakeClient client;
        client.deliversAtOnce = true;
        ClientBackupHandler h(client, log_, file_, QString("Velmora Collector"));
        EXPECT_TRUE(h.parseAndProcess());
        EXPECT_EQ(client.sequenceNumbers(), c.arrived);
        EXPECT_EQ(readFile(h.damagedFileName()), asText(damagedPart));
        ASSERT_EQ(events(903).size(), 1u);
        EXPECT_NE(events(903)[0].strings.at(1).find("record length " + std::to_string(c.length)),
                  std::string::npos);
        EXPECT_EQ(readFile(file_), "");
    }
}

TEST_F(BackupHandlerTest, ARecordThatDoesNotParseIsSkippedAndKept) {
    const auto r1 = record(envelope(1)), r3 = record(envelope(3));
    std::vector<uint8_t> garbage{5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    PBData incomplete;  // no sequence number: a whole record, but not a complete envelope
    incomplete.set_hostname("wks");
    incomplete.set_group("g");
    const auto r2 = record(incomplete);
    std::vector<uint8_t> bytes = r1;
    bytes.insert(bytes.end(), garbage.begin(), garbage.end());
    bytes.insert(bytes.end(), r2.begin(), r2.end());
    bytes.insert(bytes.end(), r3.begin(), r3.end());
    writeFile(file_, bytes);
    auto h = handler();
    EXPECT_TRUE(h->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), (std::vector<int64_t>{1, 3}));
    EXPECT_EQ(readFile(h->damagedFileName()), asText(garbage) + asText(r2));
    EXPECT_TRUE(events(903).empty());
    EXPECT_EQ(events(902).at(0).strings.at(1), "2");
}

TEST_F(BackupHandlerTest, AWorkingCopyLeftByAnUnfinishedReplayIsReplayedFirst) {
    client_.deliversAtOnce = true;
    dump(1, 3);
    std::filesystem::rename(file_, file_ + ".processing");  // a replay that never ended
    dump(4, 2);
    auto h = handler();
    ASSERT_TRUE(h->isReadyToReplay());
    EXPECT_TRUE(h->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 5));
    EXPECT_FALSE(exists(h->processingFileName()));
    EXPECT_EQ(readFile(file_), "");
    EXPECT_EQ(events(902).at(0).strings.at(1), "5");

    // A working copy alone (the backup file empty) is found as well.
    dump(6, 2);
    std::filesystem::rename(file_, file_ + ".processing");
    auto next = handler();
    ASSERT_TRUE(next->isReadyToReplay());
    EXPECT_TRUE(next->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 7));
}

// Kills a replaying child process once its owner got `killAt` items (0: once the replay has returned); the
// owner delivers at once or holds everything. Returns whether the kill came at that point.
bool BackupHandlerTest_killDuringReplay(const std::string& file, dorvane::logging::LoggingFile& log,
                                        int killAt, bool deliversAtOnce) {
    int ready[2];
    if (::pipe(ready) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        FakeClient client;
        client.deliversAtOnce = deliversAtOnce;
        client.onItem = [&](int items) {
            if (items != killAt) return;
            const char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            for (;;) ::pause();
        };
        ClientBackupHandler h(client, log, file, QString("Velmora Collector"));
        h.parseAndProcess();
        if (killAt == 0) client.onItem(0);
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    const bool reached = ::read(ready[0], &byte, 1) == 1;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    return reached;
}

TEST_F(BackupHandlerTest, AProcessKilledInTheMiddleOfAReplayLosesNothing) {
    dump(1, 300);
    // The collector replays, and is killed with half of the records handed to a queue that delivered none.
    ASSERT_TRUE(BackupHandlerTest_killDuringReplay(file_, log_, 150, false));

    // The next start delivers every record (some of them a second time, none lost).
    client_.deliversAtOnce = true;
    auto h = handler();
    ASSERT_TRUE(h->isReadyToReplay());
    EXPECT_TRUE(h->parseAndProcess());
    std::vector<int64_t> got = client_.sequenceNumbers();
    std::sort(got.begin(), got.end());
    got.erase(std::unique(got.begin(), got.end()), got.end());
    EXPECT_EQ(got, range(1, 300));
    EXPECT_FALSE(exists(h->processingFileName()));
}

TEST_F(BackupHandlerTest, AProcessKilledInTheMiddleOfAReplayRepeatsOnlyWhatWasNotDelivered) {
    dump(1, 300);
    // The owner delivered everything it got; the kill comes 50 items behind the last mark (after 100).
    ASSERT_TRUE(BackupHandlerTest_killDuringReplay(file_, log_, 250, true));
    client_.deliversAtOnce = true;
    auto h = handler();
    ASSERT_TRUE(h->isReadyToReplay());
    EXPECT_TRUE(h->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), range(201, 100));  // 201 to 250 a second time
    EXPECT_FALSE(exists(h->processingFileName()));
    EXPECT_FALSE(exists(h->progressFileName()));
}

TEST_F(BackupHandlerTest, AProgressMarkThatIsNotTheCopysReplaysTheCopyFromItsStart) {
    client_.deliversAtOnce = true;
    // A copy left by an earlier version (no mark), and copies whose mark names another size or is damaged.
    for (const std::string& mark :
         {std::string(), std::string("40 12\n"), std::string("x"), std::string("99999 ")}) {
        dump(1, 3);
        std::filesystem::rename(file_, file_ + ".processing");
        if (!mark.empty()) std::ofstream(file_ + ".processing.progress", std::ios::binary) << mark;
        auto h = handler();
        ASSERT_TRUE(h->isReadyToReplay());
        EXPECT_TRUE(h->parseAndProcess());
        const auto got = client_.sequenceNumbers();
        EXPECT_EQ(std::vector<int64_t>(got.end() - 3, got.end()), range(1, 3)) << mark;
        EXPECT_FALSE(exists(h->progressFileName()));
    }
}

// The replay has handed every record to an owner that delivered none of them yet (a mail under way), and
// the process is killed: the next start replays them again, and the records written after them too.
TEST_F(BackupHandlerTest, AProcessKilledBeforeTheReplayedItemsAreDeliveredLosesNone) {
    dump(1, 20);
    ASSERT_TRUE(BackupHandlerTest_killDuringReplay(file_, log_, 0, false));
    dump(21, 2);  // a newer backup file beside the copy

    client_.deliversAtOnce = true;
    auto h = handler();
    ASSERT_TRUE(h->isReadyToReplay());
    EXPECT_TRUE(h->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 22));
    EXPECT_FALSE(exists(h->processingFileName()));
    EXPECT_EQ(readFile(file_), "");
}

// While the owner holds replayed items the copy stays, is not replayed again and is not renamed onto: newer
// records wait in the file, without a probe of the target, until the owner holds nothing.
TEST_F(BackupHandlerTest, TheCopyOfAFinishedReplayStaysUntilTheOwnerHoldsNoneOfItsItems) {
    dump(1, 3);
    auto h = handler();
    EXPECT_TRUE(h->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 3));
    EXPECT_TRUE(h->holdsCopy());
    EXPECT_EQ(readBackupFile(h->processingFileName()).size(), 3u);
    EXPECT_EQ(readFile(file_), "");

    h->writeToFile(envelope(4));
    h->writeToFile(envelope(5));
    EXPECT_TRUE(h->isReadyToReplay());
    EXPECT_FALSE(h->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 3));
    EXPECT_EQ(client_.connectTicks().size(), 1u);  // the first replay's probe only
    EXPECT_EQ(readBackupFile(h->processingFileName()).size(), 3u);
    EXPECT_EQ(readBackupFile(file_).size(), 2u);

    client_.deliversAtOnce = true;
    EXPECT_TRUE(h->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 5));
    EXPECT_FALSE(h->holdsCopy());
    EXPECT_EQ(files(), std::vector<std::string>{std::filesystem::path(file_).filename().string()});
    EXPECT_EQ(readFile(file_), "");
    // Only the copy left, released: nothing to replay and no probe.
    dump(6, 1);
    client_.deliversAtOnce = false;
    EXPECT_TRUE(h->parseAndProcess());
    client_.deliversAtOnce = true;
    const size_t probes = client_.connectTicks().size();
    EXPECT_FALSE(h->parseAndProcess());
    EXPECT_EQ(client_.connectTicks().size(), probes);
    EXPECT_FALSE(exists(h->processingFileName()));
}

// The folder of the backup files changed: a copy whose items the owner still holds becomes the new handler's
// held copy (not appended to the file, which would replay them a second time); a copy that was never replayed
// (left by a crash) is appended to the file and replayed.
TEST_F(BackupHandlerTest, ANewFolderTakesAHeldCopyAsHeldAndReplaysAnUnreplayedOne) {
    const std::string newFolder = folder_ + "/moved";
    std::filesystem::create_directories(newFolder);
    const std::string newFile = newFolder + "/" + std::filesystem::path(file_).filename().string();
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held" : "left by a crash");
        FakeClient client;
        dump(1, 3);
        auto former = handler();
        if (held) {
            EXPECT_TRUE(former->parseAndProcess());
            ASSERT_TRUE(former->holdsCopy());
        } else {
            std::filesystem::rename(file_, former->processingFileName());
        }
        const bool copyHeld = former->holdsCopy();
        former.reset();
        ClientBackupHandler moved(client, log_, newFile, QString("Velmora Collector"));
        EXPECT_TRUE(moved.adopt(file_, copyHeld));
        EXPECT_FALSE(exists(file_ + ".processing"));
        EXPECT_EQ(moved.holdsCopy(), held);
        EXPECT_EQ(readBackupFile(moved.processingFileName()).size(), held ? 3u : 0u);
        EXPECT_EQ(readBackupFile(newFile).size(), held ? 0u : 3u);
        client.deliversAtOnce = true;
        EXPECT_EQ(moved.parseAndProcess(), !held);
        EXPECT_EQ(client.sequenceNumbers(), held ? std::vector<int64_t>{} : range(1, 3));
        EXPECT_FALSE(exists(moved.processingFileName()));
    }
}

// The backup file or its folder is taken away while the handler holds the file open (an administrator clears
// the temporary folder, or moves the file away) and the action goes on writing: what the running action
// writes and what the stop's dump writes reach a file at the backup file's path, the folder made again as a
// start makes it. The records a removed file held come along, and the next start replays each once, in
// order; a file renamed away keeps its own. Where no file can be made there (a plain file in the folder's
// place), nothing is written into the removed file as if kept: the writes fail with their error, and the
// records the removed file held are named lost with their count when the handler goes.
TEST_F(BackupHandlerTest, RecordsWrittenAfterTheFileOrItsFolderWasRemovedReachAFileAtItsPath) {
    velmora_test::DebugLog log(3, "removed");
    ASSERT_TRUE(log.opened());
    struct Case {
        const char* name;
        std::function<void()> fault;    // while the handler holds the file with records 1 and 2
        std::vector<int64_t> replayed;  // empty: nothing can be kept
    };
    const std::string moved = file_ + ".moved";
    const Case cases[] = {
        {"nothing removed", [] {}, range(1, 6)},
        {"the folder removed", [&] { std::filesystem::remove_all(folder_); }, range(1, 6)},
        {"the folder and the one above it removed", [&] { std::filesystem::remove_all(home_ + "/temp"); },
         range(1, 6)},
        {"the file removed", [&] { std::filesystem::remove(file_); }, range(1, 6)},
        {"the file renamed away", [&] { std::filesystem::rename(file_, moved); }, range(4, 3)},
        {"a plain file in the folder's place",
         [&] {
             std::filesystem::remove_all(folder_);
             writeFile(folder_, {'x'});
         },
         {}},
    };
    const std::string function = "[dorvane::velmora::collector::ClientBackupHandler::";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool kept = !c.replayed.empty();
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
        const size_t from = log.text().size();
        {
            FakeClient owner;
            TestHandler h(owner, log.log(), file_, QString("Velmora Collector"));
            // An overflow while the action runs.
            EXPECT_TRUE(h.writeToFile(envelope(1)));
            EXPECT_TRUE(h.writeToFile(envelope(2)));
            c.fault();
            // Within the same batch: into the file held, as the file's limits are not measured either.
            EXPECT_TRUE(h.writeToFile(envelope(3)));
            // A new batch looks at the file again.
            h.measureAgain();
            EXPECT_EQ(h.writeToFile(envelope(4)), kept);
            if (kept) {
                EXPECT_EQ(readBackupFile(file_).size(), c.replayed.size() - 2);
            }
            EXPECT_EQ(h.dumpToFile(std::list<PBData>{envelope(5), envelope(6)}), kept ? 2 : 0);
        }
        const std::string text = log.text().substr(from);
        if (kept) {
            EXPECT_EQ(text.find("lost"), std::string::npos) << text;
            FakeClient next;
            next.deliversAtOnce = true;
            TestHandler replay(next, log.log(), file_, QString("Velmora Collector"));
            EXPECT_TRUE(replay.parseAndProcess());
            EXPECT_EQ(next.sequenceNumbers(), c.replayed);
            if (c.replayed.front() != 1) {
                EXPECT_EQ(readBackupFile(moved).size(), 3u);
            }
        } else {
            EXPECT_NE(text.find(function + "writeToFile] Unable to append to backup file: 3\n"),
                      std::string::npos)
                << text;
            EXPECT_NE(text.find("Items of the removed backup file could not be kept and are lost: 3\n"),
                      std::string::npos)
                << text;
        }
    }
}

// The target comes back after the temporary folder was removed: the running handler's replay hands over the
// records the removed file held (the folder made again, the file at its path), instead of failing to rename a
// file that is no longer there and losing them with event 903.
TEST_F(BackupHandlerTest, AReplayAfterTheFolderWasRemovedHandsOverWhatTheRemovedFileHeld) {
    dump(1, 3);
    auto h = handler();
    h->writeToFile(envelope(4));
    std::filesystem::remove_all(folder_);
    client_.deliversAtOnce = true;
    EXPECT_TRUE(h->parseAndProcess());
    EXPECT_EQ(client_.sequenceNumbers(), range(1, 4));
    EXPECT_TRUE(events(903).empty());
    EXPECT_EQ(files(), std::vector<std::string>{std::filesystem::path(file_).filename().string()});
    EXPECT_EQ(readFile(file_), "");
}

}  // namespace
