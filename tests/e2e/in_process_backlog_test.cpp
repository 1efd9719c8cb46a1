// A backlog far larger than an action's queue: 2M records (200k under the sanitizers) for a text file that
// cannot be written. The queue holds what its bound allows and the rest waits in the backup file, so the
// process's peak memory (VmHWM, printed) stays bounded; once the file can be written every record is in it,
// each once.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "tests/actions/action_test_support.h"
#include "tests/actions/syslog_test_peers.h"
#include "tests/e2e/in_process_collector.h"

namespace {

using namespace e2e_test;
using action_test::envelope;
using action_test::record;
using dorvane::velmora::PBData;
using syslog_test::waitUntil;

constexpr const char* kAction = "5e1a0004-0000-4000-8000-000000000001";
// g++ tells AddressSanitizer by a macro, clang (which builds the sanitizer tree) by __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define VELMORA_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMORA_UNDER_ASAN 1
#endif
#endif
#if defined(VELMORA_UNDER_ASAN)
// The sanitizer's redzones and quarantine of freed blocks make the peak say nothing about the queues.
constexpr int kRecords = 200000;
constexpr bool kPeakIsMeaningful = false;
#else
constexpr int kRecords = 2000000;
constexpr bool kPeakIsMeaningful = true;
#endif
constexpr int kPerEnvelope = 2000;
// The unbounded queues took 2.47 GiB for 2M records; the bounded ones stay far below this.
constexpr int64_t kPeakGrowthLimitKiB = 512 * 1024;

// A "Vm...:" figure of /proc/self/status in KiB: VmHWM the peak, VmRSS now.
int64_t statusKiB(const char* name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name, 0) == 0) return std::stoll(line.substr(std::strlen(name)));
    return -1;
}
int64_t peakRssKiB() { return statusKiB("VmHWM:"); }

class BacklogTest : public CollectorHome {};

TEST_F(BacklogTest, AnUnwritableFileKeepsMemoryBoundedAndGetsEveryRecordOnceWhenWritable) {
    const std::string folder = outDirectory_ + "/blocked";
    std::ofstream(folder) << "a file where the folder should be";  // the target cannot be opened
    importText(
        "Windows Registry Editor Version 5.00\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets]\n\n"
        "[HKEY_LOCAL_MACHINE\\Software\\dorvanesoft\\velmora\\Targets\\Delimited]\n"
        "\"type\"=dword:00000001\n\"Position\"=dword:00000001\n\"enable\"=dword:00000001\n"
        "\"use_collector\"=dword:00000001\n\"polling_interval\"=dword:00000000\n"
        "\"uuid\"=\"" +
        std::string(kAction) + "\"\n\"TextFilename\"=\"" + folder +
        "/events.csv\"\n\"TextType\"=dword:00000002\n\"FileDelimiter\"=\";\"\n");

    InProcessCollector collector(tempDirectory_, true);
    ASSERT_NE(collector.manager().thread(kAction), nullptr);
    const int64_t before = peakRssKiB();
    PBData e = envelope(1, {});
    e.add_action(kAction);
    e.set_timestampexpire(4000000000);
    const std::string padding(80, 'p');
    for (int i = 0; i < kPerEnvelope; ++i) *e.add_eventlog() = record(1, "Application", 0, "");
    for (int first = 0; first < kRecords; first += kPerEnvelope) {
        e.set_sequencenr(first / kPerEnvelope + 1);
        for (int i = 0; i < kPerEnvelope; ++i) {
            e.mutable_eventlog(i)->set_eventnumber(first + i);
            e.mutable_eventlog(i)->set_message("M" + std::to_string(first + i) + "M " + padding);
        }
        collector.manager().dispatchItems({e});
    }
    const int64_t after = peakRssKiB();
    std::printf("VmHWM before %lld KiB, after %d records queued %lld KiB (growth %lld KiB)\n",
                static_cast<long long>(before), kRecords, static_cast<long long>(after),
                static_cast<long long>(after - before));
    if (kPeakIsMeaningful) {
        EXPECT_LT(after - before, kPeakGrowthLimitKiB);
    }

    // The file can be written again.
    std::filesystem::remove(folder);
    std::filesystem::create_directories(folder);
    const std::string file = folder + "/events.csv";
    std::vector<uint8_t> seen(kRecords, 0);
    int64_t whole = 0;
    size_t read = 0;
    std::string carry;
    // Reads what was appended since the last look; counts each record's mark.
    auto scan = [&] {
        std::ifstream in(file, std::ios::binary);
        in.seekg(std::streamoff(read));
        std::string chunk((std::istreambuf_iterator<char>(in)), {});
        read += chunk.size();
        carry += chunk;
        size_t at = 0;
        for (size_t m; (m = carry.find('M', at)) != std::string::npos;) {
            const size_t end = carry.find('M', m + 1);
            if (end == std::string::npos) break;
            const std::string digits = carry.substr(m + 1, end - m - 1);
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
                const long n = std::stol(digits);
                if (n >= 0 && n < kRecords && seen[size_t(n)]++ == 0) ++whole;
                at = end + 1;
            } else {
                at = m + 1;
            }
        }
        carry.erase(0, at);
        return whole == kRecords;
    };
    ASSERT_TRUE(waitUntil(scan, std::chrono::seconds(600))) << whole << " of " << kRecords;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    scan();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), uint8_t(1)), kRecords);  // each once
    // The drained queue gave its memory back.
    std::printf("VmHWM at the end %lld KiB, VmRSS after the drain %lld KiB\n",
                static_cast<long long>(peakRssKiB()), static_cast<long long>(statusKiB("VmRSS:")));
}

}  // namespace
