// libFuzzer target for %NAME% expansion through every public road: the Windows layer's expansion and its
// ExpandEnvironmentStrings A and W forms with their buffer rule, the foundation library's expandEnvironmentA
// and expandEnvironment (8-bit and QString), and the registry's expandable texts (a REG_EXPAND_SZ value read
// back through the registry layer, in the store of the run's own folder). The input: byte 0 the options (bit
// 0 the registry road too; bit 1 the value's data keeps its terminating NUL; bit 2 it loses its last byte),
// then NUL-separated fields: the text, then pairs of a variable's name and value, set in the environment for
// this input as "FZ_" and the name (so that no input changes a variable the process itself reads).
//
// Every road must give the same text; ExpandEnvironmentStrings must answer the size the text needs and write
// nothing into a buffer that is too small; the registry layer must read back no more than was written (all of
// it unless its last unit was cut); and an expansion is done once: a text made of nothing but references to
// the input's variables expands to their values side by side, even where a value holds a %NAME% of its own.
// Inputs whose expansion could pass 64 KB are skipped: that is far past any size the roads tell apart, and
// longer texts only cost time. ASan and UBSan report any fault.
#include <unistd.h>

#include <QString>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/string_helpers.h"
#include "platform/win32/codepage.h"
#include "platform/win32/environment.h"
#include "platform/win32/registry.h"

namespace {

constexpr size_t kMaxVariables = 16;
constexpr size_t kMaxOutput = size_t(64) << 10;
const QString kKeyPath = QStringLiteral("Software\\expansion fuzz");
const QString kValueName = QStringLiteral("text");

void require(bool condition, const char* what) {
    if (condition) return;
    std::fprintf(stderr, "expansion: %s\n", what);
    std::abort();
}

// The run's folder as VELMORA_HOME (the registry store lives there), and the key the registry road writes.
struct Registry {
    Registry() {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) != nullptr) setenv("VELMORA_HOME", cwd, 1);
        win32::HKEY key = nullptr;
        require(win32::RegCreateKeyExW(win32::HKEY_CURRENT_USER, kKeyPath.toStdU16String().c_str(), 0,
                                       nullptr, 0, dorvane::kKeyAllAccess, nullptr, &key, nullptr) == 0,
                "the registry key is not made");
        handle = dorvane::makeKeyHandle(key);
        node = std::make_unique<dorvane::RegistryKey>(handle, QStringLiteral("HKCU\\") + kKeyPath, false);
    }
    dorvane::KeyHandle handle;
    std::unique_ptr<dorvane::RegistryKey> node;
};

Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// The input's variables, set while the object lives.
class Variables {
  public:
    void set(const std::string& name, const std::string& value) {
        const std::string full = "FZ_" + name;
        if (setenv(full.c_str(), value.c_str(), 1) == 0) names_.push_back(full);
    }
    ~Variables() {
        for (const std::string& name : names_) unsetenv(name.c_str());
    }
    const std::vector<std::string>& names() const { return names_; }

  private:
    std::vector<std::string> names_;
};

// The buffer rule of ExpandEnvironmentStrings (A or W): the size with the NUL whatever the buffer, the whole
// text into a buffer of that size, nothing into a smaller one.
template <typename Char, typename Expand>
void checkBufferRule(const Char* source, const std::basic_string<Char>& expected, Expand expand) {
    const uint32_t needed = uint32_t(expected.size() + 1);
    require(expand(source, nullptr, 0) == needed, "the size asked without a buffer is not the text's");
    constexpr Char kUnwritten = Char(0x5A);
    std::vector<Char> buffer(needed + 1, kUnwritten);
    require(expand(source, buffer.data(), needed - 1) == needed, "a small buffer changes the size");
    require(std::all_of(buffer.begin(), buffer.end(), [](Char c) { return c == kUnwritten; }),
            "a small buffer is written");
    require(expand(source, buffer.data(), needed) == needed, "the exact buffer changes the size");
    require(std::basic_string<Char>(buffer.data(), expected.size()) == expected && buffer[needed - 1] == 0 &&
                buffer[needed] == kUnwritten,
            "the exact buffer does not hold the text");
}

void checkRegistryRoad(const std::string& text, uint8_t options) {
    Registry& r = registry();
    const std::u16string units = win32::utf8ToUtf16(text);
    std::vector<uint8_t> bytes;
    for (char16_t unit : units) {
        bytes.push_back(uint8_t(unit));
        bytes.push_back(uint8_t(unit >> 8));
    }
    const bool terminated = (options & 2) != 0;
    if (terminated) bytes.insert(bytes.end(), {0, 0});
    const bool cut = (options & 4) != 0 && !bytes.empty();
    if (cut) bytes.pop_back();
    require(win32::RegSetValueExW(*r.handle, kValueName.toStdU16String().c_str(), 0, win32::REG_EXPAND_SZ,
                                  bytes.data(), uint32_t(bytes.size())) == 0,
            "the value is not written");
    const dorvane::RegistryData stored = dorvane::readValue(r.handle, kValueName);
    const QString raw = boost::get<dorvane::RegExpandSz>(stored).text;
    const std::u16string read = raw.toStdU16String();
    require(read.size() <= units.size() && std::equal(read.begin(), read.end(), units.begin()),
            "the registry reads what was not written");
    if (!cut) require(read.size() == units.size(), "the registry reads less than was written");
    const dorvane::DataValue value = r.node->getValue(kValueName);
    require(boost::get<dorvane::StringData>(value).text == dorvane::expandEnvironment(raw),
            "the registry's expansion differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    const uint8_t options = data[0];
    std::vector<std::string> fields;
    const char* at = reinterpret_cast<const char*>(data + 1);
    const char* end = reinterpret_cast<const char*>(data + size);
    for (;;) {
        const char* nul = static_cast<const char*>(std::memchr(at, 0, size_t(end - at)));
        fields.emplace_back(at, nul ? nul : end);
        if (!nul) break;
        at = nul + 1;
    }
    const std::string& text = fields[0];
    // A bound on the expansion: every reference replaced by the longest value (or by one of the process's
    // own variables, none of which is longer than 4096 bytes).
    size_t longest = 4096;
    for (size_t i = 2; i < fields.size(); i += 2) longest = std::max(longest, fields[i].size());
    const size_t references = size_t(std::count(text.begin(), text.end(), '%')) / 2;
    if (text.size() + references * longest > kMaxOutput) return 0;
    registry();  // VELMORA_HOME the run's folder from the first input on

    Variables variables;
    for (size_t i = 1; i + 1 < fields.size() && variables.names().size() < kMaxVariables; i += 2)
        variables.set(fields[i], fields[i + 1]);

    const std::string expanded = win32::expandEnvironmentString(text);
    checkBufferRule(text.c_str(), expanded, &win32::ExpandEnvironmentStringsA);
    require(dorvane::expandEnvironmentA(text) == expanded, "expandEnvironmentA differs");
    bool textValid = false, expandedValid = false;
    const std::u16string wideText = win32::utf8ToUtf16(text, &textValid);
    const std::u16string wideExpanded = win32::utf8ToUtf16(expanded, &expandedValid);
    if (textValid && expandedValid) {
        checkBufferRule(wideText.c_str(), wideExpanded, &win32::ExpandEnvironmentStringsW);
        require(dorvane::expandEnvironment(QString::fromStdU16String(wideText)) ==
                    QString::fromStdU16String(wideExpanded),
                "expandEnvironment differs");
    }

    // Once: references to the input's variables give their values as they stand.
    std::string onlyReferences;
    std::string values;
    for (const std::string& name : variables.names()) {
        if (name.find('%') != std::string::npos) continue;
        onlyReferences += "%" + name + "%";
        values += std::getenv(name.c_str());
    }
    require(win32::expandEnvironmentString(onlyReferences) == values, "a value is expanded again");

    if (options & 1) checkRegistryRoad(text, options);
    return 0;
}
