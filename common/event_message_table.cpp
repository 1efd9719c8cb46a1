/*
 * Exposes the generated message tables as one span and renders a single message by language and
 * event identifier, answering nullopt when the lookup finds no text.
 */
#include "common/event_message_table.h"

namespace dorvane::logging {

std::span<const win32::MessageTable> eventMessageTables() {
    return {generated::kEventMessageTables, generated::kEventMessageTableCount};
}

std::optional<std::string> renderEventMessage(uint16_t language, uint32_t eventId,
                                              const std::vector<std::string>& insertionStrings) {
    const char* text = win32::findMessageText(eventMessageTables(), language, eventId);
    if (text == nullptr) return std::nullopt;
    return win32::renderMessageText(text, insertionStrings);
}

}  // namespace dorvane::logging
