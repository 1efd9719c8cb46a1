// velmora-reg: see reg_tool.h.
#include <unistd.h>

#include <iostream>

#include "tools/velmora-reg/reg_tool.h"

int main(int argc, char** argv) {
    // Drops the program name, so args[0] is the subcommand or the help switch, and runRegTool
    // receives only the words after it.
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "/?" || args[0] == "-h" || args[0] == "--help") {
        std::cout << "Usage: velmora-reg query  KEY [/v NAME | /ve] [/s]\n"
                     "       velmora-reg add    KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
                     "       velmora-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
                     "       velmora-reg import FILE.reg\n"
                     "       velmora-reg export KEY FILE.reg [/y]\n"
                     "KEY starts with HKLM or HKCU; /reg:32 or /reg:64 selects the registry view.\n"
                     "TYPE: REG_SZ (default), REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY, "
                     "REG_NONE.\n"
                     "HKLM lives in $VELMORA_HOME/registry.db, HKCU in $VELMORA_HOME/registry-user-<uid>.db\n"
                     "(VELMORA_HOME defaults to /var/lib/velmora). query and export create nothing.\n";
        // With no arguments at all, the usage text is printed and the exit code is 1; an explicit
        // /?, -h or --help prints the same text and exits 0.
        return args.empty() ? 1 : 0;
    }
    // isatty(0) tells whether standard input is a terminal, and that flag reaches runRegTool as
    // its interactive argument.
    return dorvane::velmora::regtool::runRegTool(args, std::cin, std::cout, std::cerr, isatty(0) == 1);
}
