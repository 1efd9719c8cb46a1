// Frames, a counting dispatcher and a private VELMORA_HOME (event log, dump folder) for the ingest tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "collector/ingest/packet_dispatcher.h"
#include "common/logging_file.h"
#include "libs/protocol/packet_encoder_decoder_v1.h"
#include "pb_main.pb.h"
#include "platform/win32/eventlog.h"
#include "tests/support/home_test.h"
#include "tests/win32/event_log_reader.h"

namespace ingest_test {

using dorvane::velmora::PBData;

// Sets host, group, sequence number and exactly one action; the large-frame test relies on that
// single action appearing in every piece of a split envelope.
inline PBData envelope(int64_t sequenceNr, const std::string& host = "wks-1") {
    PBData e;
    e.set_hostname(host);
    e.set_group("Workstations");
    e.set_sequencenr(sequenceNr);
    e.add_action("0b5e3c4a-1d2f-4a6b-9c8d-7e6f5a4b3c2d");
    return e;
}

// An event-log record of `computer` with every field it must have set (its number 0, its message empty).
inline PBEventLog eventLogRecord(const std::string& computer) {
    PBEventLog r;
    r.set_severity(4);
    r.set_log("Application");
    r.set_eventnumber(0);
    r.set_eventid(1000);
    r.set_source("Application Error");
    r.set_computer(computer);
    r.set_strdatetime("2024-01-01 00:00:00");
    auto* when = r.mutable_datetimeutc();
    // Every date-time part is set to 1 through member-function pointers, so the nested time stamp
    // has all six of its fields set.
    for (auto set : {&PBDateTime::set_year, &PBDateTime::set_month, &PBDateTime::set_day,
                     &PBDateTime::set_hour, &PBDateTime::set_minute, &PBDateTime::set_second})
        (when->*set)(1);
    return r;
}

inline std::vector<uint8_t> frameBytes(const std::vector<uint8_t>& payload, bool deflate = false) {
    dorvane::velmora::PacketEncoderDecoderV1 codec;
    // A failed encode is reported with EXPECT_TRUE, since ASSERT_TRUE cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(codec.encode(payload, deflate ? dorvane::velmora::PacketEncoderDecoderV1::kFlagDeflated : 0));
    return codec.packet_;
}

inline std::vector<uint8_t> frame(const PBData& e, bool deflate = false) {
    // The envelope is serialized and framed as it is; with deflate set, the frame is flagged as
    // deflated.
    const std::string bytes = e.SerializeAsString();
    return frameBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()), deflate);
}

inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    // Parts are appended in the order given; an empty list gives an empty vector.
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Collects every dispatched envelope; thread-safe.
class CountingDispatcher : public dorvane::velmora::collector::PacketDispatcher {
  public:
    void dispatchItems(std::vector<PBData>&& items) override {
        // Each dispatch takes the lock, so several lanes may dispatch at once; calls_ counts
        // batches while received_ collects every envelope of them.
        std::lock_guard<std::mutex> guard(lock_);
        ++calls_;
        received_.insert(received_.end(), items.begin(), items.end());
    }
    std::vector<PBData> received() {
        std::lock_guard<std::mutex> guard(lock_);
        // A copy is returned under the lock, so tests can read while dispatch goes on.
        return received_;
    }
    std::vector<int64_t> sequenceNumbers() {
        std::vector<int64_t> out;
        // The numbers come from one snapshot taken through received(), so they match a single
        // consistent copy.
        for (const auto& e : received()) out.push_back(e.sequencenr());
        return out;
    }
    int calls() {
        std::lock_guard<std::mutex> guard(lock_);
        return calls_;
    }

  private:
    std::mutex lock_;
    std::vector<PBData> received_;
    int calls_ = 0;
};

class IngestHome : public velmora_test::HomeTest {
  protected:
    void SetUp() override {
        // The dump folder lies under the test's private home and is created before each test;
        // tests make subfolders of it as they need.
        dumpDir_ = home_ + "/temp/collector";
        std::filesystem::create_directories(dumpDir_);
    }
    std::vector<eventlog_test::Entry> events() const {
        // With no event log file yet, there are no events, and reading it is skipped.
        if (!std::filesystem::exists(win32::eventLogFilePath())) return {};
        return eventlog_test::readEventLog(win32::eventLogFilePath());
    }
    std::vector<std::filesystem::path> dumpFiles() const {
        std::vector<std::filesystem::path> out;
        // Only direct entries are listed; a subfolder counts as one entry and its files are not
        // included.
        for (const auto& entry : std::filesystem::directory_iterator(dumpDir_)) out.push_back(entry.path());
        return out;
    }

    std::string dumpDir_;
    dorvane::logging::LoggingFile log_;
};

}  // namespace ingest_test
