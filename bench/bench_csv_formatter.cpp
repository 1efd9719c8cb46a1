// CSV rendering of the records vl_agent sends, as the text-file action renders them: one record into a reused
// buffer. References in the same run: the former way (twelve loose texts copied into fresh strings, each
// field scanned with find/find_first_of and rebuilt, the line built by concatenation), and copying the
// finished line (the floor: what any formatter must at least write).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "collector/formatters/event_formatter_csv.h"
#include "common/string_helpers.h"
#include "libs/protocol/event_log_helpers.h"
#include "tools/vl_agent/envelope_builder.h"

using namespace dorvane::velmora;
using dorvane::replaceAll;

namespace {

std::vector<PBEventLog> sampleRecords() {
    vlagent::EnvelopeDescription d;
    d.eventsPerEnvelope = 10;
    vlagent::EnvelopeBuilder builder(d);
    std::vector<PBEventLog> records;
    PBData envelope;
    for (int n = 0; n < 100; ++n) {
        builder.next(envelope);
        for (const PBEventLog& r : envelope.eventlog()) records.push_back(r);
    }
    return records;
}

// The former CSV formatter, kept here as the reference.
struct FormerCsv {
    std::string delimiter = ";";
    std::string quoteField(const std::string& value) const {
        const bool needsQuotes = (!delimiter.empty() && value.find(delimiter) != std::string::npos) ||
                                 value.find_first_of("\"\r\n") != std::string::npos;
        if (!needsQuotes) return value;
        std::string quoted = value;
        replaceAll(quoted, "\"", "\"\"");
        return "\"" + quoted + "\"";
    }
    std::string format(const PBEventLog& r) const {
        auto text = [](const char* s) { return std::string(s); };
        const std::string number = std::to_string(r.eventnumber());
        const std::string log = text(r.log().c_str()), type = text(eventTypeName(uint32_t(r.severity())));
        const std::string opcode = text(r.opcode().c_str()), source = text(r.source().c_str());
        const std::string category = text(r.category().c_str()), id = std::to_string(r.eventid());
        const std::string user = text(r.user().c_str()), computer = text(r.computer().c_str());
        const std::string dateTime = text(r.strdatetime().c_str());
        std::string message = text(r.message().c_str());
        replaceAll(message, "\r\n", "#");
        replaceAll(message, "\n", "#");
        if (!message.empty() && message.back() == '#') message.pop_back();
        std::string out;
        for (const std::string* v :
             std::initializer_list<const std::string*>{&number, &log, &type, &opcode, &source, &category, &id,
                                                       &user, &computer, &dateTime, &message})
            out += quoteField(*v) + delimiter;
        out.erase(out.size() - delimiter.size());
        return out + "\r\n";
    }
};

void BM_CsvAppendEvent(benchmark::State& state) {
    const auto records = sampleRecords();
    EventFormatterCSV f(";");
    std::string out;
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        out.clear();
        f.setEvent(records[i]);
        f.appendEvent(out);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % records.size();
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_CsvFormerReference(benchmark::State& state) {
    const auto records = sampleRecords();
    FormerCsv former;
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const std::string out = former.format(records[i]);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % records.size();
    }
    state.SetBytesProcessed(int64_t(bytes));
}

void BM_CopyFinishedLineReference(benchmark::State& state) {
    const auto records = sampleRecords();
    EventFormatterCSV f(";");
    std::vector<std::string> lines;
    for (const PBEventLog& r : records) {
        f.setEvent(r);
        lines.push_back(f.formatEvent());
    }
    std::string out;
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        out.assign(lines[i]);
        bytes += out.size();
        benchmark::DoNotOptimize(out.data());
        i = (i + 1) % lines.size();
    }
    state.SetBytesProcessed(int64_t(bytes));
}

BENCHMARK(BM_CsvAppendEvent);
BENCHMARK(BM_CsvFormerReference);
BENCHMARK(BM_CopyFinishedLineReference);

}  // namespace
