// libFuzzer target for the ".reg" reader of velmora-reg, with a round trip through its writer: a file the
// reader takes is written again as an export writes it (the header, each key line, each value line), and
// that text must read back into the same keys and values, in the same order: the same key names, value
// names, types and data bytes. Deletions (of keys and values) have no export form and are left out of the
// comparison. A file the reader refuses must say which line and why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/velmora-reg/reg_file.h"

using namespace dorvane::velmora::regtool;

namespace {

void check(bool holds) {
    if (!holds) std::abort();
}

// The keys and values of a parse, in order, as the export form carries them.
struct Kept {
    bool isKey;
    std::string key, name;
    uint32_t type;
    std::vector<uint8_t> data;
    bool operator==(const Kept& o) const {
        return isKey == o.isKey && key == o.key && name == o.name && type == o.type && data == o.data;
    }
};

std::vector<Kept> kept(const std::vector<RegFileEntry>& entries) {
    std::vector<Kept> out;
    for (const RegFileEntry& e : entries) {
        if (e.kind == RegFileEntry::Key) out.push_back({true, fullKeyName(e.key), "", 0, {}});
        if (e.kind == RegFileEntry::SetValue)
            out.push_back({false, fullKeyName(e.key), e.name, e.type, e.data});
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 16)) return 0;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::vector<RegFileEntry> entries;
    RegFileError error;
    if (!parseRegFile(bytes, entries, error)) {
        check(error.line >= 1 && !error.what.empty());
        return 0;
    }
    std::string text = regFileHeader();
    std::string section;
    for (const RegFileEntry& e : entries) {
        if (e.kind == RegFileEntry::Key) {
            section = fullKeyName(e.key);
            text += formatKeyLine(section);
        } else if (e.kind == RegFileEntry::SetValue) {
            if (fullKeyName(e.key) != section) {
                section = fullKeyName(e.key);
                text += formatKeyLine(section);
            }
            text += formatValueLine(e.name, e.type, e.data);
        }
    }
    std::vector<RegFileEntry> again;
    RegFileError againError;
    check(parseRegFile(text, again, againError));
    check(kept(again) == kept(entries));
    return 0;
}
