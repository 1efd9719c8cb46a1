// Reads the event-log file back for tests. readEventLog parses the lines with a small strict reader of the
// JSON the log writes (one flat object per line); pythonReadsEventLog checks the file with Python's json
// module, a standard parser that rejects raw control characters, and compares its view with ours.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace eventlog_test {

// One parsed log line. The seven members match the seven keys a line must carry, and the defaulted
// == lets tests compare the two readers' results entry by entry.
struct Entry {
    std::string time;
    std::string source;
    uint32_t id = 0;
    int type = -1;
    int category = -1;
    std::vector<std::string> strings;
    std::string message;
    bool operator==(const Entry&) const = default;
};

// Recursive-descent reader over one line, with p_ as its cursor. It keeps a reference to the line,
// so the string must outlive the reader, and it allows no whitespace anywhere.
class LineReader {
  public:
    explicit LineReader(const std::string& line) : s_(line) {}

    // Parses one flat object into e. It succeeds only after seven key-value pairs, the closing
    // brace and the end of the line. An unknown key or malformed value fails at once and leaves e
    // partly filled.
    bool entry(Entry& e) {
        if (!take('{')) return false;
        int fields = 0;
        do {
            std::string key;
            if (!string(key) || !take(':')) return false;
            ++fields;
            if (key == "time" || key == "source" || key == "message") {
                // The three string keys share one path; the chained conditional picks which member
                // to fill.
                if (!string(key == "time" ? e.time : key == "source" ? e.source : e.message)) return false;
            } else if (key == "id" || key == "type" || key == "category") {
                uint64_t n = 0;
                if (!number(n)) return false;
                // Numbers are unsigned digit runs; id is cut to 32 bits, and type and category to
                // int.
                if (key == "id") e.id = static_cast<uint32_t>(n);
                if (key == "type") e.type = static_cast<int>(n);
                if (key == "category") e.category = static_cast<int>(n);
            } else if (key == "strings") {
                if (!take('[')) return false;
                // An immediate ']' means an empty array; otherwise strings are read until no comma
                // follows.
                if (!take(']')) {
                    do {
                        e.strings.emplace_back();
                        if (!string(e.strings.back())) return false;
                    } while (take(','));
                    if (!take(']')) return false;
                }
            } else {
                return false;
            }
        } while (take(','));
        return take('}') && p_ == s_.size() && fields == 7;
    }

  private:
    // Consumes c only if it is the very next character. Nothing skips spaces, so the log's compact
    // form is required.
    bool take(char c) {
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    // Reads one or more decimal digits into n, which callers start at 0. A sign, fraction or
    // exponent is not accepted.
    bool number(uint64_t& n) {
        const size_t start = p_;
        while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9')
            n = n * 10 + static_cast<uint64_t>(s_[p_++] - '0');
        return p_ > start;
    }
    // Encodes code point c as 1 to 4 UTF-8 bytes; U+00FC, for example, gives 0xC0|3 = 0xC3 and
    // then 0x80|0x3C = 0xBC.
    void utf8(uint32_t c, std::string& out) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // Takes the next four characters as a hex number, provided at least four remain.
    bool hex4(uint32_t& v) {
        if (p_ + 4 > s_.size()) return false;
        v = static_cast<uint32_t>(std::stoul(s_.substr(p_, 4), nullptr, 16));
        p_ += 4;
        return true;
    }
    // Reads a quoted JSON string into out, turning escapes into their bytes. It rejects raw
    // control characters, unknown escapes and a missing closing quote.
    bool string(std::string& out) {
        if (!take('"')) return false;
        while (p_ < s_.size()) {
            const unsigned char c = static_cast<unsigned char>(s_[p_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // raw control characters are not JSON
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (p_ >= s_.size()) return false;
            const char e = s_[p_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'u': {
                    uint32_t v = 0;
                    if (!hex4(v)) return false;
                    // A high surrogate must be followed at once by an escaped low one, and the
                    // pair combines into one code point: D83D then DE00 gives 0x10000 + (0x3D <<
                    // 10) + 0x200 = 0x1F600.
                    if (v >= 0xD800 && v < 0xDC00) {
                        uint32_t low = 0;
                        if (!take('\\') || !take('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                            return false;
                        v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
                    }
                    utf8(v, out);
                    break;
                }
                default:
                    return false;
            }
        }
        // The line ended before the closing quote.
        return false;
    }

    const std::string& s_;
    size_t p_ = 0;
};

// Every line of `path`; a line that does not parse fails the test.
inline std::vector<Entry> readEventLog(const std::string& path) {
    // Binary mode keeps every byte as written, so a stray CR stays in the line and fails the
    // parse.
    std::ifstream in(path, std::ios::binary);
    std::vector<Entry> entries;
    std::string line;
    while (std::getline(in, line)) {
        Entry e;
        LineReader reader(line);
        // The entry is kept even when its line fails, so the result still holds one entry per
        // line.
        EXPECT_TRUE(reader.entry(e)) << "not an event line: " << line.substr(0, 200);
        entries.push_back(std::move(e));
    }
    return entries;
}

// Turns each pair of hex digits back into a byte. "-" is the script's mark for an empty value,
// which keeps every field a non-empty word in the space-separated output.
inline std::string fromHex(const std::string& hex) {
    if (hex == "-") return "";
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The file as Python's json module reads it; fails the test when a line is not valid JSON.
inline std::vector<Entry> pythonReadsEventLog(const std::string& path) {
    // The script prints every string field hex-encoded, so spaces and newlines inside values
    // cannot break the space-separated output. It splits the file on newline bytes, drops the last
    // piece (empty when the file ends with a newline) and asserts the exact key set.
    static const char* kScript =
        "import json,sys\n"
        "h=lambda s: s.encode('utf-8').hex() or '-'\n"
        "for raw in open(sys.argv[1],'rb').read().split(b'\\n')[:-1]:\n"
        "  o=json.loads(raw.decode('utf-8'))\n"
        "  assert set(o)=={'time','source','id','type','category','strings','message'}, o\n"
        "  "
        "print(h(o['time']),h(o['source']),o['id'],o['type'],o['category'],h(o['message']),len(o['strings']),"
        "*[h(s) for s in o['strings']])\n";
    // The script is written next to the log file and removed after the run.
    const std::string script = path + ".reader.py";
    std::ofstream(script) << kScript;
    // Both paths are wrapped in single quotes for the shell.
    const std::string command = "python3 '" + script + "' '" + path + "'";
    std::vector<Entry> entries;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run python3";
        return entries;
    }
    std::string output;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    // pclose gives python's exit status, which is nonzero when json.loads or the key assertion
    // raised.
    const int status = pclose(pipe);
    std::remove(script.c_str());
    EXPECT_EQ(status, 0) << "the event log does not parse as JSON lines";
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        Entry e;
        std::string time, source, message;
        size_t count = 0;
        // Fields are read in the order the script prints them: time, source, id, type, category,
        // message, then the count of strings that follow it.
        fields >> time >> source >> e.id >> e.type >> e.category >> message >> count;
        e.time = fromHex(time);
        e.source = fromHex(source);
        e.message = fromHex(message);
        for (size_t i = 0; i < count; ++i) {
            std::string s;
            fields >> s;
            e.strings.push_back(fromHex(s));
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace eventlog_test
