// velmora-reg: the administrator's tool for the registry store, in the syntax of the Windows "reg" command.
//
//   query  KEY [/v NAME | /ve] [/s]
//   add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]
//   delete KEY [/v NAME | /ve | /va] [/f]
//   import FILE.reg
//   export KEY FILE.reg [/y]
// with /reg:32 or /reg:64 for the registry view. KEY is HKLM\... or HKCU\... (or the long root names).
// Overwriting or deleting asks "(Yes/No)" on a terminal and needs /f (/y for export) otherwise. Every error
// is printed as "ERROR: ..." to the error stream, gives exit code 1 and leaves the store unchanged; an import
// is one transaction. Success gives 0.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace dorvane::velmora::regtool {

// `args` are the words after the program name. `input` answers prompts when `interactive` is set.
int runRegTool(const std::vector<std::string>& args, std::istream& input, std::ostream& out,
               std::ostream& err, bool interactive);

}  // namespace dorvane::velmora::regtool
