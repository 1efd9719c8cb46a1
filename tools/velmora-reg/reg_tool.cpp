#include "tools/velmora-reg/reg_tool.h"

#include <iostream>

#include "tools/velmora-reg/reg_command.h"

// The entry point: parse the options, run the command (one function per command, in reg_<command>.cpp) and
// turn a ToolError into "ERROR: ..." and exit code 1.

namespace dorvane::velmora::regtool {

int runRegTool(const std::vector<std::string>& args, std::istream& input, std::ostream& out,
               std::ostream& err, bool interactive) {
    forgetStore();
    try {
        Options o = parseOptions(args);
        if (o.command == "query") return query(o, out);
        if (o.command == "add") return add(o, input, out, interactive);
        if (o.command == "delete") return remove(o, input, out, interactive);
        if (o.command == "import") return import(o, out);
        if (o.command == "export") return exportCommand(o, input, out, interactive);
        throw ToolError{"Unknown operation \"" + args[0] + "\". Use query, add, delete, import or export."};
    } catch (const ToolError& e) {
        err << "ERROR: " << e.message << "\n";
        return 1;
    }
}

}  // namespace dorvane::velmora::regtool
