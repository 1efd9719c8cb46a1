// Build tool: turns the event-message source file into a C++ source that defines the program's message
// tables. Usage: message_table_compiler INPUT.txt OUTPUT.cpp Refuses (exit 1, with the line number) a
// malformed line, a duplicate identifier within a language, a duplicate language, and languages that do not
// hold the same identifiers.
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: message_table_compiler INPUT.txt OUTPUT.cpp\n";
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
    std::string line;
    int number = 0;
    while (std::getline(input, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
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
        if (current == tables.end()) return failAt(inputName, number, "message before the first language");
        const size_t blank = line.find(' ');
        if (blank == 0 || blank == std::string::npos || line.find_first_not_of("0123456789") != blank ||
            blank > 10) {
            return failAt(inputName, number, "expected an identifier, one blank and the text");
        }
        const unsigned long id = std::stoul(line.substr(0, blank));
        if (id > 0xffffffffUL) return failAt(inputName, number, "identifier out of range");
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

    const std::string outputName = argv[2];
    std::ofstream output(outputName, std::ios::binary | std::ios::trunc);
    output << out.str();
    output.close();
    if (!output) {
        std::cerr << outputName << ": cannot write\n";
        return 1;
    }
    return 0;
}
