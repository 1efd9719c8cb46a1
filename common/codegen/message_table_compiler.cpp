// Build tool: turns the event-message source file into a C++ source that defines the program's message
// tables and, when asked, a header that names every identifier (enum class EventId, from the "[names]"
// section). Usage: message_table_compiler INPUT.txt OUTPUT.cpp [OUTPUT.h]
// Refuses (exit 1, with the line number) a malformed line, a duplicate identifier within a language, a
// duplicate language, languages that do not hold the same identifiers, and a "[names]" section that names an
// identifier twice, uses a name twice, names an unknown identifier or leaves one unnamed.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace {

int failAt(const std::string& file, int line, const std::string& what) {
    std::cerr << file << ":" << line << ": " << what << "\n";
    return 1;
}

// A C string literal holding the bytes exactly; octal escapes cannot swallow a following digit (three
// digits).
std::string literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f || c == '?') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

bool isName(const std::string& text) {
    if (text.empty() || !std::isupper(static_cast<unsigned char>(text[0]))) return false;
    for (unsigned char c : text)
        if (!std::isalnum(c)) return false;
    return true;
}

std::string headerText(const std::string& inputName, const std::map<unsigned long, std::string>& names) {
    std::ostringstream out;
    out << "// Generated from " << inputName.substr(inputName.find_last_of('/') + 1)
        << " by message_table_compiler; do not edit.\n"
        << "// The identifiers of the collector's event-log messages, by name.\n"
        << "#pragma once\n\n#include <cstdint>\n\nnamespace dorvane::logging {\n\n"
        << "enum class EventId : uint32_t {\n";
    for (const auto& [id, name] : names) out << "    " << name << " = " << id << ",\n";
    out << "};\n\n"
        << "constexpr uint32_t eventNumber(EventId id) { return static_cast<uint32_t>(id); }\n\n"
        << "}  // namespace dorvane::logging\n";
    return out.str();
}

bool writeFile(const std::string& name, const std::string& text) {
    std::ofstream output(name, std::ios::binary | std::ios::trunc);
    output << text;
    output.close();
    if (!output) {
        std::cerr << name << ": cannot write\n";
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::cerr << "usage: message_table_compiler INPUT.txt OUTPUT.cpp [OUTPUT.h]\n";
        return 2;
    }
    const std::string inputName = argv[1];
    std::ifstream input(inputName, std::ios::binary);
    if (!input) {
        std::cerr << inputName << ": cannot open\n";
        return 1;
    }
    std::map<unsigned, std::map<unsigned long, std::string>> tables;
    std::map<unsigned, std::map<unsigned long, std::string>>::iterator current = tables.end();
    std::map<unsigned long, std::string> names;
    std::set<std::string> nameSet;
    bool inNames = false;
    int namesLine = 0;
    std::string line;
    int number = 0;
    while (std::getline(input, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line == "[names]") {
            if (namesLine != 0) return failAt(inputName, number, "names given twice");
            inNames = true;
            namesLine = number;
            continue;
        }
        if (line[0] == '[') {
            inNames = false;
            unsigned language = 0;
            char tail = 0;
            if (std::sscanf(line.c_str(), "[language %u%c", &language, &tail) != 2 || tail != ']' ||
                line.find(']') != line.size() - 1 || language == 0 || language > 0xffff) {
                return failAt(inputName, number, "expected \"[language N]\"");
            }
            if (tables.count(language)) return failAt(inputName, number, "language given twice");
            current = tables.emplace(language, std::map<unsigned long, std::string>{}).first;
            continue;
        }
        if (!inNames && current == tables.end())
            return failAt(inputName, number, "message before the first language");
        const size_t blank = line.find(' ');
        if (blank == 0 || blank == std::string::npos || line.find_first_not_of("0123456789") != blank ||
            blank > 10) {
            return failAt(inputName, number, "expected an identifier, one blank and the text");
        }
        const unsigned long id = std::stoul(line.substr(0, blank));
        if (id > 0xffffffffUL) return failAt(inputName, number, "identifier out of range");
        if (inNames) {
            const std::string name = line.substr(blank + 1);
            if (!isName(name)) return failAt(inputName, number, "expected a name in CamelCase");
            if (!names.emplace(id, name).second) return failAt(inputName, number, "identifier named twice");
            if (!nameSet.insert(name).second) return failAt(inputName, number, "name given twice");
            continue;
        }
        if (!current->second.emplace(id, line.substr(blank + 1)).second) {
            return failAt(inputName, number, "identifier given twice in this language");
        }
    }
    if (tables.empty()) return failAt(inputName, number, "no language");
    std::set<unsigned long> ids;
    for (const auto& entry : tables.begin()->second) ids.insert(entry.first);
    for (const auto& [language, messages] : tables) {
        std::set<unsigned long> these;
        for (const auto& entry : messages) these.insert(entry.first);
        if (these != ids) {
            return failAt(inputName, number,
                          "language " + std::to_string(language) +
                              " does not hold the same identifiers as the first language");
        }
    }
    if (namesLine != 0) {
        for (const auto& entry : names)
            if (!ids.count(entry.first))
                return failAt(inputName, namesLine,
                              "name for the unknown identifier " + std::to_string(entry.first));
        for (unsigned long id : ids)
            if (!names.count(id))
                return failAt(inputName, namesLine, "no name for identifier " + std::to_string(id));
    }
    if (argc == 4 && namesLine == 0)
        return failAt(inputName, number, "a header needs the \"[names]\" section");

    std::ostringstream out;
    out << "// Generated from " << inputName.substr(inputName.find_last_of('/') + 1)
        << " by message_table_compiler; do not edit.\n"
        << "#include \"common/event_message_table.h\"\n\n"
        << "namespace dorvane::logging::generated {\nnamespace {\n";
    for (const auto& [language, messages] : tables) {
        out << "constexpr win32::MessageTableEntry kMessages" << language << "[] = {\n";
        for (const auto& [id, text] : messages) out << "    {" << id << "u, " << literal(text) << "},\n";
        out << "};\n";
    }
    out << "}  // namespace\n\nextern const win32::MessageTable kEventMessageTables[] = {\n";
    for (const auto& [language, messages] : tables) {
        out << "    {" << language << ", kMessages" << language << ", " << messages.size() << "},\n";
    }
    out << "};\nextern const size_t kEventMessageTableCount = " << tables.size() << ";\n\n"
        << "}  // namespace dorvane::logging::generated\n";

    if (!writeFile(argv[2], out.str())) return 1;
    if (argc == 4 && !writeFile(argv[3], headerText(inputName, names))) return 1;
    return 0;
}
