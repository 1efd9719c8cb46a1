#pragma once
// Mini layout: one short line of coded fields in the order of the eight slots, separated by ":".
// Slot codes: 0 computer, 1 log, 2 type, 3 "S=" source, 4 "C=" category, 5 "ID=" id, 6 "USR=" user (when
// set), 7 message, 8 "BIN=" hex dump (when set), 9 "DATE=" date and time; 255 empty; other codes write
// nothing.

#include "collector/formatters/event_formatter.h"

namespace dorvane::velmora {

class EventFormatterMini : public EventFormatter {
  public:
    explicit EventFormatterMini(bool keepSpaces) { keepSpaces_ = keepSpaces; }

    void setBinaryData(const std::string& bytes) override;  // stores the plain hex dump
    std::string formatEvent() override;
};

}  // namespace dorvane::velmora
