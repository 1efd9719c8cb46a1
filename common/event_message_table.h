// The collector's event-log message tables, English (1033) and German (1031), compiled into the program from
// event_messages.txt, and their rendering. Identifiers are plain decimal numbers; the event type of a report
// carries its severity. The tables are constant and may be read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win32/eventlog.h"

namespace dorvane::logging {

constexpr uint16_t kLanguageEnglish = 1033;
constexpr uint16_t kLanguageGerman = 1031;

// Both tables, for win32::setProgramMessageTables.
std::span<const win32::MessageTable> eventMessageTables();

// The text of `eventId` in `language` with the insertion strings filled in ("%n" as a line break, a missing
// string left as written); nullopt when the table has no such message.
std::optional<std::string> renderEventMessage(uint16_t language, uint32_t eventId,
                                              const std::vector<std::string>& insertionStrings);

namespace generated {
extern const win32::MessageTable kEventMessageTables[];
extern const size_t kEventMessageTableCount;
}  // namespace generated

}  // namespace dorvane::logging
