/*
 * Sorts the argument words into Options in one pass. The first word is the command, lowercased.
 * Words starting with '/' or '-' that match a known option set its field, and options that take a
 * value consume the next word whatever it looks like. All other words become positional in order,
 * including unknown options and a lone "/" or "-".
 */
#include <cctype>

#include "tools/velmora-reg/reg_command.h"

namespace dorvane::velmora::regtool {

Options parseOptions(const std::vector<std::string>& args) {
    Options o;
    if (args.empty()) throw ToolError{"No operation given. Use query, add, delete, import or export."};
    o.command = args[0];
    for (auto& c : o.command) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto needValue = [&](size_t& i, const std::string& option) -> std::string {
        if (i + 1 >= args.size()) throw ToolError{"The option " + option + " needs a value."};
        return args[++i];
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || (a[0] != '/' && a[0] != '-')) {
            o.positional.push_back(a);
            continue;
        }
        std::string opt = a;
        // Rewriting '-' to '/' makes "-v" and "/V" match the same option.
        opt[0] = '/';
        if (equalsNoCase(opt, "/v")) {
            o.valueName = needValue(i, opt);
        } else if (equalsNoCase(opt, "/ve")) {
            o.valueName = std::string();
        } else if (equalsNoCase(opt, "/va")) {
            o.allValues = true;
        } else if (equalsNoCase(opt, "/s")) {
            // /s depends on the command, which is already lowercased: for "add" it takes a
            // separator ("add k /s ," gives ","), for every other command it sets recursion.
            if (o.command == "add")
                o.separator = needValue(i, opt);
            else
                o.recursive = true;
        } else if (equalsNoCase(opt, "/t")) {
            o.type = needValue(i, opt);
        } else if (equalsNoCase(opt, "/d")) {
            o.data = needValue(i, opt);
        } else if (equalsNoCase(opt, "/f") || equalsNoCase(opt, "/y")) {
            o.force = true;
        } else if (equalsNoCase(opt, "/reg:32")) {
            // When both /reg: options appear, the later one wins.
            o.view = win32::KEY_WOW64_32KEY;
        } else if (equalsNoCase(opt, "/reg:64")) {
            o.view = win32::KEY_WOW64_64KEY;
        } else {
            o.positional.push_back(a);  // a key or file name that starts with '-' or '/'
        }
    }
    return o;
}

}  // namespace dorvane::velmora::regtool
