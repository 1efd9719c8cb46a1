#pragma once
// Texts that come from agents or from the network (host names, addresses) are escaped before they reach the
// debug log or the event log, so a crafted name cannot forge log lines or hide in control sequences: every
// byte below 0x20, 0x7F and the backslash become "\xNN" (the backslash "\\"); other bytes stay as they are.

#include <string>
#include <string_view>

namespace dorvane {

std::string escapeForLog(std::string_view text);

}  // namespace dorvane
