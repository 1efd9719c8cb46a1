// CSV rendering of the records vl_agent sends, as the text-file action renders them: a hundred records
// appended into one reused buffer per timing. Each row times ours and one reference alternately in the same
// loop on the same records ("ratio" is the reference's time / ours: above 1, ours is faster):
//   former:  the project's former way (twelve loose texts copied into fresh strings, each field scanned with
//            find/find_first_of and rebuilt, the line built by concatenation);
//   peer:    the same rules as a plain loop that looks at each byte once and copies it (the quote put in
//            front when the field turns out to need one): what a careful hand-written formatter does;
//   floor:   copying the finished lines into the buffer, what any formatter must at least write.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "bench/paired_timer.h"
#include "collector/formatters/event_formatter_csv.h"
#include "common/string_helpers.h"
#include "libs/protocol/event_log_helpers.h"
#include "tools/vl_agent/envelope_builder.h"

using namespace dorvane::velmora;
using dorvane::replaceAll;
using dorvane::velmora::bench::PairedTimer;

namespace {

constexpr size_t kRecordsPerTiming = 100;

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

// The same rules in a plain loop: each byte looked at once and copied; a field gets its opening quote put in
// front once a quote, a line break or the delimiter (one byte here) shows up in it.
struct PeerCsv {
    char delimiter = ';';
    void field(std::string& out, const std::string& value, bool message) const {
        const size_t start = out.size();
        bool quoted = false;
        const char* p = value.data();
        const size_t n = value.size();
        for (size_t i = 0; i < n && p[i] != '\0'; ++i) {
            const char c = p[i];
            if (message && (c == '\n' || (c == '\r' && i + 1 < n && p[i + 1] == '\n'))) {
                out += '#';
                i += c == '\r';
                continue;
            }
            if (!quoted && (c == '"' || c == '\r' || c == '\n' || c == delimiter)) {
                out.insert(start, 1, '"');
                quoted = true;
            }
            out += c;
            if (c == '"') out += '"';
        }
        if (message && out.size() > start + quoted && out.back() == '#') out.pop_back();
        if (quoted) out += '"';
    }
    void append(std::string& out, const PBEventLog& r) const {
        char number[24], id[16];
        const std::string numberText(number, std::to_chars(number, number + sizeof number, r.eventnumber()).ptr);
        const std::string idText(id, std::to_chars(id, id + sizeof id, r.eventid()).ptr);
        const std::string type = eventTypeName(uint32_t(r.severity()));
        for (const std::string* v : {&numberText, &r.log(), &type, &r.opcode(), &r.source(), &r.category(),
                                     &idText, &r.user(), &r.computer(), &r.strdatetime()}) {
            field(out, *v, false);
            out += delimiter;
        }
        field(out, r.message(), true);
        out += "\r\n";
    }
};

enum Reference { kFormer, kPeer, kFloor };

// Ours (appendRecord, as the action calls it) beside one reference, a hundred records per timing each.
void BM_CsvRecords(benchmark::State& state) {
    const auto reference = Reference(state.range(0));
    const auto records = sampleRecords();
    EventFormatterCSV f(";");
    std::vector<std::string> lines;
    for (const PBEventLog& r : records) {
        std::string line;
        f.appendRecord(line, r);
        lines.push_back(line);
    }
    // The references must write the same bytes as ours, or the comparison is not of the same work.
    for (size_t i = 0; i < records.size(); ++i) {
        std::string peer;
        PeerCsv().append(peer, records[i]);
        if (FormerCsv().format(records[i]) != lines[i] || peer != lines[i])
            state.SkipWithError("the references write other bytes");
    }
    FormerCsv former;
    PeerCsv peer;
    std::string out, refOut;
    size_t at = 0, bytes = 0;
    PairedTimer timer;
    for (auto _ : state) {
        timer.ours(state, [&] {
            out.clear();
            for (size_t k = 0; k < kRecordsPerTiming; ++k) f.appendRecord(out, records[(at + k) % records.size()]);
            benchmark::DoNotOptimize(out.data());
        });
        timer.reference([&] {
            refOut.clear();
            for (size_t k = 0; k < kRecordsPerTiming; ++k) {
                const size_t i = (at + k) % records.size();
                if (reference == kFormer)
                    refOut += former.format(records[i]);
                else if (reference == kPeer)
                    peer.append(refOut, records[i]);
                else
                    refOut.append(lines[i]);
            }
            benchmark::DoNotOptimize(refOut.data());
        });
        bytes += out.size();
        at = (at + kRecordsPerTiming) % records.size();
    }
    timer.report(state, double(kRecordsPerTiming), "records");
    state.SetBytesProcessed(int64_t(bytes));
    state.SetLabel(reference == kFormer ? "vs former" : reference == kPeer ? "vs peer loop" : "vs copy floor");
}

BENCHMARK(BM_CsvRecords)->ArgName("reference")->Arg(kFormer)->Arg(kPeer)->Arg(kFloor)->UseManualTime();

}  // namespace
