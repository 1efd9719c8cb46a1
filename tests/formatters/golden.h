#pragma once
// Golden files for formatter output. Set VELMORA_UPDATE_GOLDEN=1 to rewrite them from the current output
// (then review the diff by eye before committing).

#include <string>

#include "collector/formatters/event_formatter.h"

namespace dorvane::velmora::testing {

// Compares `actual` with the golden file's bytes; reports a gtest failure naming the file.
void expectGolden(const std::string& file, const std::string& actual);

// A realistic record: number 4711, type 2 (warning), id 7036, with opcode, category, user and a two-line
// message.
void setSampleEvent(EventFormatter& f);

}  // namespace dorvane::velmora::testing
