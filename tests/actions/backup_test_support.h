// A fake owner for the backup handler, envelopes, record bytes and a private VELMORA_HOME (event log, backup
// folder) for the backup tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "collector/actions/backup_handler.h"
#include "common/logging_file.h"
#include "libs/protocol/backup_record.h"
#include "pb_main.pb.h"
#include "platform/win32/clock.h"
#include "platform/win32/eventlog.h"
#include "tests/support/files.h"
#include "tests/support/home_test.h"
#include "tests/win32/event_log_reader.h"

namespace backup_test {

using dorvane::velmora::PBData;
using dorvane::velmora::collector::BackupClient;
using dorvane::velmora::collector::ClientBackupHandler;

inline PBData envelope(int64_t sequenceNr, size_t padding = 0) {
    PBData e;
    e.set_hostname("wks-" + std::to_string(sequenceNr % 7));
    e.set_group("Workstations");
    e.set_sequencenr(sequenceNr);
    e.add_action("0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d");
    if (padding > 0) e.set_hostname(std::string(padding, 'h'));
    return e;
}

inline std::vector<uint8_t> record(const PBData& e) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(dorvane::velmora::appendBackupRecord(e, out));
    return out;
}

using velmora_test::readFile;

// The envelopes of a backup file, in order (a damaged tail ends the list).
inline std::vector<PBData> readBackupFile(const std::string& path) {
    const std::string bytes = readFile(path);
    std::vector<PBData> out;
    for (size_t at = 0; at + 4 <= bytes.size();) {
        const uint32_t length = uint32_t(uint8_t(bytes[at])) | uint32_t(uint8_t(bytes[at + 1])) << 8 |
                                uint32_t(uint8_t(bytes[at + 2])) << 16 |
                                uint32_t(uint8_t(bytes[at + 3])) << 24;
        if (length == 0 || at + 4 + length > bytes.size()) break;
        PBData e;
        if (!e.ParseFromArray(bytes.data() + at + 4, int(length))) break;
        out.push_back(e);
        at += 4 + length;
    }
    return out;
}

inline void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string asText(const std::vector<uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The owner's side of the handler: a target that is reachable or not, and the items it was given.
// Checks that the probe's calls happen inside enterBackupProbe/leaveBackupProbe and leave no connection open.
class FakeClient : public BackupClient {
  public:
    void enterBackupProbe() override {
        deliveryLock_.lock();
        inProbe_ = true;
    }
    void leaveBackupProbe() override {
        inProbe_ = false;
        deliveryLock_.unlock();
    }
    void beginBackupProcessing() override { EXPECT_TRUE(inProbe_); }
    bool isConnected() override {
        EXPECT_TRUE(inProbe_);
        return connected_;
    }
    bool connect() override {
        EXPECT_TRUE(inProbe_);
        std::lock_guard<std::mutex> guard(mutex_);
        connectTicks_.push_back(win32::GetTickCount64());
        connected_ = reachable.load();
        if (afterConnect) afterConnect(int(connectTicks_.size()));
        return connected_;
    }
    void disconnect() override {
        EXPECT_TRUE(inProbe_);
        connected_ = false;
        ++disconnects;
    }
    void setProcessing(bool) override { EXPECT_TRUE(inProbe_); }
    void endBackupProcessing() override { EXPECT_TRUE(inProbe_); }
    void addItem(const PBData& item) override {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            items_.push_back(item);
        }
        if (onItem) onItem(int(items_.size()));
    }
    bool holdsNoItems() override { return deliversAtOnce.load(); }
    bool hasRoom() override { return !room || room(); }

    std::vector<int64_t> sequenceNumbers() {
        std::lock_guard<std::mutex> guard(mutex_);
        std::vector<int64_t> out;
        for (const auto& e : items_) out.push_back(e.sequencenr());
        return out;
    }
    std::vector<PBData> items() {
        std::lock_guard<std::mutex> guard(mutex_);
        return items_;
    }
    std::vector<uint64_t> connectTicks() {
        std::lock_guard<std::mutex> guard(mutex_);
        return connectTicks_;
    }
    // A delivery pass of the action would hold this while it uses the connection.
    std::mutex& deliveryLock() { return deliveryLock_; }

    std::atomic<bool> reachable{true};
    // Every item handed over is delivered at once (the owner holds none); otherwise it holds them all.
    std::atomic<bool> deliversAtOnce{false};
    std::atomic<int> disconnects{0};
    bool connected_ = false;
    std::function<void(int connects)> afterConnect;  // called on the handler's thread
    std::function<void(int items)> onItem;           // called on the handler's thread
    std::function<bool()> room;                      // hasRoom, when set; called on the handler's thread

  private:
    std::mutex mutex_;
    std::mutex deliveryLock_;
    bool inProbe_ = false;
    std::vector<PBData> items_;
    std::vector<uint64_t> connectTicks_;
};

class BackupHome : public velmora_test::HomeTest {
  protected:
    void SetUp() override {
        folder_ = home_ + "/temp/collector";
        std::filesystem::create_directories(folder_);
        file_ = folder_ + "/action_backup_0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d.tmp";
    }
    std::vector<eventlog_test::Entry> events(uint32_t id = 0) const {
        if (!std::filesystem::exists(win32::eventLogFilePath())) return {};
        std::vector<eventlog_test::Entry> out;
        for (auto& e : eventlog_test::readEventLog(win32::eventLogFilePath()))
            if (id == 0 || e.id == id) out.push_back(e);
        return out;
    }
    bool exists(const std::string& path) const { return std::filesystem::exists(path); }
    // The files in the backup folder, by name.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(folder_))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string folder_;
    std::string file_;
    dorvane::logging::LoggingFile log_;
};

}  // namespace backup_test
