#pragma once
// What the commands of velmora-reg share: their parsed options, the error that ends a command, the store the
// command works on (named in the errors that concern the file), open keys that close themselves, the key
// argument, the confirmation prompt and the listing of a key's values and subkeys. One command runs at a
// time per process.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/registry.h"
#include "tools/velmora-reg/reg_file.h"

namespace dorvane::velmora::regtool {

using win32::HKEY;
using win32::LSTATUS;

// A command failed: the message is printed after "ERROR: ".
struct ToolError {
    std::string message;
};

// The command line after the program name, sorted into the command, its options and its positional words.
struct Options {
    std::string command;
    std::vector<std::string> positional;
    std::optional<std::string> valueName;  // /v NAME, or "" for /ve
    bool allValues = false;                // /va
    bool recursive = false;                // /s (query)
    std::optional<std::string> type;       // /t
    std::optional<std::string> separator;  // /s (add)
    std::optional<std::string> data;       // /d
    bool force = false;                    // /f, /y
    uint32_t view = 0;                     // KEY_WOW64_32KEY or KEY_WOW64_64KEY
};

// Throws ToolError for an empty command line or an option without its value.
Options parseOptions(const std::vector<std::string>& args);

bool equalsNoCase(const std::string& a, const char* b);
std::u16string wide(const std::string& s);
std::string narrow(const std::u16string& s);
HKEY rootHandle(RootKey root);

// The store of `root` becomes the command's; forgetStore ends that before the next command.
void useStore(RootKey root);
void forgetStore();
// The system's text of a registry code, with the store file named when the code concerns the file.
std::string systemText(LSTATUS code);
// The store must be a file whose path SQLite can open; commands that only read need it to exist, as they
// create nothing.
void checkStoreFile(bool mustExist);
void check(LSTATUS rc);  // throws ToolError with systemText(rc) unless rc is 0

// An open key that closes itself.
class Key {
  public:
    Key() = default;
    explicit Key(HKEY h) : h_(h) {}
    ~Key() {
        if (h_) win32::RegCloseKey(h_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return h_; }
    HKEY* out() {
        reset();
        return &h_;
    }
    void reset() {
        if (h_) win32::RegCloseKey(h_);
        h_ = nullptr;
    }

  private:
    HKEY h_ = nullptr;
};

LSTATUS openKey(const KeyPath& key, uint32_t access, uint32_t view, Key& out);

// The key the command names; its store becomes the command's (see checkStoreFile).
KeyPath keyArgument(const Options& o, bool storeMustExist);
void expectPositional(const Options& o, size_t count);
// True when the user agrees (or `force`); without a terminal, asks for `forceOption` instead.
bool confirm(const std::string& question, bool force, bool interactive, std::istream& in, std::ostream& out,
             const char* forceOption);

struct Value {
    std::string name;
    uint32_t type = 0;
    std::vector<uint8_t> data;
};

std::vector<Value> listValues(HKEY key);
std::vector<std::string> listSubKeys(HKEY key);

// The commands; each answers the exit code or throws ToolError.
int query(const Options& o, std::ostream& out);
int add(const Options& o, std::istream& in, std::ostream& out, bool interactive);
int remove(const Options& o, std::istream& in, std::ostream& out, bool interactive);
int import(const Options& o, std::ostream& out);
int exportCommand(const Options& o, std::istream& in, std::ostream& out, bool interactive);

}  // namespace dorvane::velmora::regtool
