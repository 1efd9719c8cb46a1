#include "collector/formatters/event_formatter_csv.h"

#include "common/string_helpers.h"

namespace dorvane::velmora {
namespace {

std::string quoteField(const std::string& value, const std::string& delimiter) {
    const bool needsQuotes = (!delimiter.empty() && value.find(delimiter) != std::string::npos) ||
                             value.find_first_of("\"\r\n") != std::string::npos;
    if (!needsQuotes) return value;
    std::string quoted = value;
    replaceAll(quoted, "\"", "\"\"");
    return "\"" + quoted + "\"";
}

}  // namespace

std::string csvMessage(const std::string& message) {
    std::string out = message;
    replaceAll(out, "\r\n", "#");
    replaceAll(out, "\n", "#");
    return out;
}

std::string EventFormatterCSV::formatEvent() {
    std::string message = csvMessage(message_);
    if (!message.empty() && message.back() == '#') message.pop_back();
    const std::string number = std::to_string(eventNumber_);
    const std::pair<uint32_t, const std::string*> fields[] = {
        {kFieldEventNumber, &number}, {kFieldLog, &log_},         {kFieldType, &typeText_},
        {kFieldOpcode, &opcode_},     {kFieldSource, &source_},   {kFieldCategory, &category_},
        {kFieldEventId, &eventId_},   {kFieldUser, &user_},       {kFieldComputer, &computer_},
        {kFieldDateTime, &dateTime_}, {kFieldMessage, &message},
    };
    std::string out;
    for (const auto& [key, value] : fields) {
        if (!visible(key)) continue;
        out += quoteField(*value, delimiter_) + delimiter_;
    }
    if (!delimiter_.empty() && endsWith(out, delimiter_)) out.erase(out.size() - delimiter_.size());
    return out + "\r\n";
}

}  // namespace dorvane::velmora
