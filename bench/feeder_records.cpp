/*
 * Builds each connection's envelope description, shapes records to a fixed CSV line length, and
 * parses the feeders' small options. Each parser removes what it consumes from `args`, so what
 * remains is the positional arguments.
 */
#include "bench/feeder_records.h"

#include <algorithm>
#include <cstdlib>

#include "collector/formatters/event_formatter_csv.h"

namespace dorvane::velmora::bench {

// With one connection the defaults stand; with K = 3, index 2 gets the default seed plus 2 and the
// host name with "-3" appended.
vlagent::EnvelopeDescription connectionDescription(int index, int connections, int events) {
    vlagent::EnvelopeDescription d;
    d.eventsPerEnvelope = events;
    if (connections > 1) {
        d.seed += uint64_t(index);
        d.hostname += "-" + std::to_string(index + 1);
    }
    return d;
}

void shapeRecords(PBData& envelope, size_t lineBytes, vlagent::AgentRandom& random) {
    EventFormatterCSV formatter(";");
    for (PBEventLog& record : *envelope.mutable_eventlog()) {
        record.clear_binary();
        std::string message = record.message().substr(0, record.message().find_first_of("\r\n"));
        record.set_message(message);
        formatter.setEvent(record);
        const size_t fixed = formatter.formatEvent().size() - 2;  // without CR LF
        // Suppose fixed is 120 for lineBytes 200: a space and 79 bytes of words are appended. If
        // fixed is 250 instead, over is 50, and the message loses 50 bytes but keeps at least one.
        if (fixed + 1 < lineBytes) {
            message += ' ';
            message += random.text(lineBytes - fixed - 1);
        } else {
            const size_t over = fixed - std::min(fixed, lineBytes);
            message.resize(std::max<size_t>(1, message.size() - std::min(message.size(), over)));
        }
        record.set_message(message);
    }
}

std::optional<size_t> takeSizeOption(std::vector<std::string>& args, const std::string& name,
                                     std::string& error) {
    const auto option = std::find(args.begin(), args.end(), name);
    if (option == args.end()) return std::nullopt;
    char* end = nullptr;
    // Without a value, strtol is skipped and value is 0, so `end` is read only after strtol ran;
    // trailing characters, as in "12k", are rejected.
    const long value = option + 1 == args.end() ? 0 : std::strtol((option + 1)->c_str(), &end, 10);
    if (value <= 0 || *end != '\0') {
        error = name + " needs a positive number";
        return std::nullopt;
    }
    args.erase(option, option + 2);
    return size_t(value);
}

bool takeFlag(std::vector<std::string>& args, const std::string& name) {
    const auto option = std::find(args.begin(), args.end(), name);
    if (option == args.end()) return false;
    args.erase(option);
    return true;
}

}  // namespace dorvane::velmora::bench
