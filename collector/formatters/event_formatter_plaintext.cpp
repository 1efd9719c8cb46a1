/*
 * Writes a record as padded label lines closed by a line of 64 "=" characters, and writes a plain
 * footer listing the agents' statuses and versions.
 */
#include "collector/formatters/event_formatter_plaintext.h"

#include "common/string_helpers.h"

namespace dorvane::velmora {

void EventFormatterPlaintext::setBinaryData(const std::string& bytes) { binaryText_ = hexDump(bytes, 0); }

std::string EventFormatterPlaintext::formatEvent() {
    struct Row {
        const char* label;
        uint32_t key;
        // Rows hold references, so number and message are locals declared before the table, where
        // they outlive it.
        const std::string& value;
        bool onlyWhenSet;
    };
    const std::string number = std::to_string(eventNumber_);
    const std::string message = plainMessage(message_);
    const Row rows[] = {
        {"EVENT #     ", kFieldEventNumber, number, false},
        {"EVENT LOG   ", kFieldLog, log_, false},
        {"EVENT TYPE  ", kFieldType, typeText_, false},
        {"OPCODE      ", kFieldOpcode, opcode_, true},
        {"SOURCE      ", kFieldSource, source_, false},
        {"CATEGORY    ", kFieldCategory, category_, true},
        {"EVENT ID    ", kFieldEventId, eventId_, false},
        {"USERNAME    ", kFieldUser, user_, true},
        {"COMPUTER    ", kFieldComputer, computer_, false},
        {"DATE / TIME ", kFieldDateTime, dateTime_, false},
        {"MESSAGE     ", kFieldMessage, message, false},
        {"BINARY DATA ", kFieldBinary, binaryText_, true},
        {"NOTES       ", kFieldNotes, notes_, true},
    };
    std::string out;
    for (const Row& row : rows) {
        // Optional rows are skipped when empty; required rows print even when their value is
        // empty.
        if (!visible(row.key) || (row.onlyWhenSet && row.value.empty())) continue;
        out += plainField(row.label, row.value);
    }
    return out + std::string(64, '=') + '\n';
}

std::string EventFormatterPlaintext::getFooter(const std::string& text) {
    std::string out = text;
    if (!agentStatuses_.empty()) {
        const bool named = agentStatuses_.size() > 1;
        for (const auto& [host, status] : agentStatuses_) {
            // Host names appear only when more than one host is listed.
            if (named) out += host + "\n";
            out += status;
            if (!agentVersions_[host].empty()) out += "\n" + agentVersionLine(host);
            // A blank line separates hosts: one CRLF if the block already ends in CRLF, otherwise
            // two. For example, status "OK" gets "\r\n\r\n".
            if (named) out += endsWith(out, "\r\n") ? "\r\n" : "\r\n\r\n";
        }
    } else if (!agentVersions_.empty()) {
        const bool named = agentVersions_.size() > 1;
        for (const auto& entry : agentVersions_) {
            if (named) out += entry.first + "\r\n";
            out += agentVersionLine(entry.first) + "\r\n\r\n";
        }
    }
    return out;
}

}  // namespace dorvane::velmora
