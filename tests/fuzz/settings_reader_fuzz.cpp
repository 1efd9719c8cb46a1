// libFuzzer target for the collector's settings as an administrator gives them: a ".reg" text imported with
// velmora-reg (runRegTool, as `velmora-reg import`), read whole by the collector's settings reader (the
// temporary directory, the actions with their paths, the network and security settings with the invalid
// network lines, the debug level), and exported again. The input: byte 0 the installation directory
// (VELMORA_HOME), then the ".reg" text.
//   byte 0 below 0x80: a short one, "home" in the run's folder.
//   byte 0 from 0x80: a long one, made so that the longer of the two store paths (the current user's) is
//     registryStorePathLimit() + (byte 0 & 0x1F) - 16 bytes long: from 16 below the limit to 15 past it,
//     where the local machine's store is past it too from 8 on.
//     (A run folder too long for these is taken as the short home.)
// Every home lies in the run's own folder (run_fuzz.sh starts each target in a temporary folder), and so does
// all the reading touches outside the registry: it makes the temporary directory ("dir_temp", %NAME%s
// expanded) when it reads the actions, and opens the file "secure_certificate_file" names. Either of these
// whose expansion leads out of the home (an absolute path elsewhere, a relative one, a "..") is put back to
// one below the home before the reading; every other value is read as the input gives it.
//
// What must hold:
//   - the import answers 0, or 1 with an "ERROR: " line that names the line of a file that does not parse,
//     and then leaves both stores as they were (empty);
//   - a file that names a store whose full path is past the limit is refused by the store path check, before
//     anything is written, and that store's file is not made; a store within the limit is never refused so;
//   - "dir_temp" and every text file action's "TextFilename" reach the settings as written, never expanded
//     (a REG_EXPAND_SZ path is expanded by the code that uses it);
//   - every allowed or blocked network that isValidIpNetwork refuses is named by its own line in the debug
//     log ("Invalid allowed network skipped: ..."), in the order of the settings, and no other is;
//   - the product key exports, the export parses, and importing it into an empty store and exporting again
//     gives the same bytes.
// ASan and UBSan report any fault; a broken rule aborts.
#include <unistd.h>

#include <QFile>
#include <QString>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/global_constants.h"
#include "common/logging_file.h"
#include "common/registry_access.h"
#include "common/registry_key.h"
#include "common/string_helpers.h"
#include "configuration/configuration_velmora_collector.h"
#include "configuration/ip_network_lists.h"
#include "configuration/registry_readers.h"
#include "platform/win32/environment.h"
#include "platform/win32/errors.h"
#include "platform/win32/eventlog.h"
#include "platform/win32/registry.h"
#include "tools/velmora-reg/reg_file.h"
#include "tools/velmora-reg/reg_tool.h"

namespace fs = std::filesystem;
using namespace dorvane;
using namespace dorvane::velmora::configuration;
using dorvane::velmora::regtool::RootKey;

namespace {

const std::string kProductKey = "HKLM\\" + qstringToUtf8(productRegistryKey);

void require(bool condition, const char* what, const std::string& detail = std::string()) {
    if (condition) return;
    std::fprintf(stderr, "settings reader: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    std::abort();
}

int regTool(const std::vector<std::string>& args, std::string& err) {
    std::istringstream in;
    std::ostringstream out, errors;
    const int code = dorvane::velmora::regtool::runRegTool(args, in, out, errors, false);
    err = errors.str();
    return code;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The run's folder, its homes and the debug log the reading writes to.
struct Run {
    Run() {
        folder = fs::current_path().string();
        win32::testing::setSyslogSink([](int, const std::string&, const std::string&) {});
        win32::testing::setRegisterEventSourceFailure(5);
        shortHome = folder + "/home";
        fs::create_directories(shortHome);
        setenv("VELMORA_HOME", shortHome.c_str(), 1);
        logging::loggingMode.fileLogging = true;
        logging::loggingMode.consoleOutput = false;
        require(log.openDebugLog(QStringLiteral("settings reader fuzz")), "the debug log does not open");
        log.setThreshold(1);
    }

    // The home byte 0 names, made when first used.
    std::string home(uint8_t code) {
        if (code < 0x80) return shortHome;
        const int offset = int(code & 0x1F) - 16;
        std::string& path = longHomes[offset];
        if (path.empty()) {
            const size_t storeName = storeNameLength(win32::HKEY_CURRENT_USER);
            const size_t length =
                size_t(int64_t(win32::registryStorePathLimit()) + offset - 1 - int64_t(storeName));
            char tag[8];
            std::snprintf(tag, sizeof tag, "/l%02x", unsigned(code & 0x1F));
            path = folder + tag;
            if (path.size() + 2 > length) return path = shortHome;
            // Folders of at most 200 bytes each; the last one takes the rest.
            while (length - path.size() > 255) path += "/" + std::string(199, 'd');
            path += "/" + std::string(length - path.size() - 1, 'h');
            require(path.size() == length, "a long home of the wrong length");
            fs::create_directories(path);
        }
        return path;
    }

    // The length of the store file's name of `root` ("registry.db", "registry-user-<uid>.db").
    static size_t storeNameLength(win32::HKEY root) {
        return fs::path(win32::registryStorePath(root)).filename().string().size();
    }

    // The debug log's lines since the last call.
    std::string newLogText() {
        log.drainQueue();
        const std::string path = log.currentPath();
        std::error_code error;
        const uintmax_t size = fs::file_size(path, error);
        if (error) return std::string();
        if (path != logPath || size < logOffset) logOffset = 0;  // the other file, after a switch
        logPath = path;
        std::ifstream file(path, std::ios::binary);
        file.seekg(std::streamoff(logOffset));
        std::string fresh(size_t(size - logOffset), '\0');
        file.read(fresh.data(), std::streamsize(fresh.size()));
        fresh.resize(size_t(file.gcount()));
        logOffset += fresh.size();
        return fresh;
    }

    std::string folder;
    std::string shortHome;
    std::map<int, std::string> longHomes;
    logging::LoggingFile log;
    std::string logPath;
    size_t logOffset = 0;
};

Run& run() {
    static Run* instance = new Run;
    return *instance;
}

// No key and no value at the root (or no store at all).
bool rootIsEmpty(win32::HKEY root) {
    const auto none = [](win32::LSTATUS rc) {
        return rc == win32::LSTATUS(win32::ERROR_NO_MORE_ITEMS) ||
               rc == win32::LSTATUS(win32::ERROR_FILE_NOT_FOUND);
    };
    // A name longer than the buffer (ERROR_MORE_DATA) is something there all the same.
    char16_t name[64];
    uint32_t length = std::size(name);
    if (!none(win32::RegEnumKeyExW(root, 0, name, &length, nullptr, nullptr, nullptr, nullptr))) return false;
    length = std::size(name);
    return none(win32::RegEnumValueW(root, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
}

void emptyStores() {
    for (const win32::HKEY root : {win32::HKEY_LOCAL_MACHINE, win32::HKEY_CURRENT_USER}) {
        win32::RegDeleteTreeW(root, nullptr);
        require(rootIsEmpty(root), "a store is not emptied");
    }
}

// A registry text value as a reader takes it (REG_MULTI_SZ joined), without expansion; none for other types.
std::optional<QString> storedText(const KeyHandle& key, const QString& name) {
    try {
        const RegistryData data = readValue(key, name);
        if (const auto* sz = boost::get<RegSz>(&data)) return sz->text;
        if (const auto* expand = boost::get<RegExpandSz>(&data)) return expand->text;
        if (const auto* multi = boost::get<RegMultiSz>(&data)) return multi->texts.join(";");
    } catch (...) {
    }
    return std::nullopt;
}

KeyHandle openOrNull(const QString& path) {
    try {
        return openKeyFullAccess(localMachineRoot(), path, false);
    } catch (...) {
        return nullptr;
    }
}

// Whether `path` (bytes as the file system takes them) stays in `home`: absolute, without "..", at or below
// it.
bool staysInHome(const std::string& path, const std::string& home) {
    if (path.find('\0') != std::string::npos) return false;
    const fs::path p(path);
    if (!p.is_absolute()) return false;
    for (const fs::path& part : p)
        if (part == "..") return false;
    const std::string normal = p.lexically_normal().string();
    return normal == home || normal.rfind(home + "/", 0) == 0;
}

// The key whose values the reader takes: the collector key, or the product key without one.
KeyHandle collectorKeyOrProduct() {
    if (KeyHandle collector = openOrNull(collectorRegistryKey)) return collector;
    return openOrNull(productRegistryKey);
}

// The two paths the reading acts on outside the registry: it makes the folder "dir_temp" names and opens the
// file "secure_certificate_file" names (a file of another installation's own name is taken as this one's).
// Each that leads out of the home is put back below it.
void confinePaths(const std::string& home) {
    KeyHandle key = collectorKeyOrProduct();
    if (!key) return;
    const QString tempName = QStringLiteral("dir_temp");
    if (const std::optional<QString> raw = storedText(key, tempName);
        raw && !raw->isEmpty() &&
        !staysInHome(QFile::encodeName(expandEnvironment(*raw)).toStdString(), home))
        setValue(key, tempName, RegSz(QStringLiteral("%VELMORA_HOME%/temp/confined")));
    const QString certificateName = QStringLiteral("secure_certificate_file");
    if (const std::optional<QString> raw = storedText(key, certificateName)) {
        const std::string path = win32::expandEnvironmentString(qstringToLocal8Bit(*raw));
        const std::string ownFile = qstringToLocal8Bit(certificateFile.mid(installDirectory.size()));
        if (!staysInHome(path, home) && !endsWith(path, ownFile))
            setValue(key, certificateName, RegSz(QStringLiteral("%VELMORA_HOME%/secure/confined.pfx")));
    }
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

void checkNetworkLines(const SecuritySettings& settings, const std::string& logText) {
    std::vector<std::string> expected;
    size_t allowed = 0, blocked = 0;
    for (const IpNetwork& network : settings.ipNetworks) {
        if (isValidIpNetwork(network)) continue;
        expected.push_back("Invalid allowed network skipped: " + ipNetworkText(network) + "\n");
        ++allowed;
    }
    for (const IpNetwork& network : settings.ipNetworksBlocked) {
        if (isValidIpNetwork(network)) continue;
        expected.push_back("Invalid blocked network skipped: " + ipNetworkText(network) + "\n");
        ++blocked;
    }
    size_t at = 0;
    for (const std::string& line : expected) {
        at = logText.find(line, at);
        require(at != std::string::npos, "an invalid network is not named", line);
        at += line.size();
    }
    // Counted where no entry's own text holds the words of the line.
    for (const IpNetwork& network : settings.ipNetworks)
        if (ipNetworkText(network).find("network skipped: ") != std::string::npos) return;
    for (const IpNetwork& network : settings.ipNetworksBlocked)
        if (ipNetworkText(network).find("network skipped: ") != std::string::npos) return;
    require(occurrences(logText, "Invalid allowed network skipped: ") == allowed, "allowed network lines");
    require(occurrences(logText, "Invalid blocked network skipped: ") == blocked, "blocked network lines");
}

void readSettings(Run& r, const std::string& home) {
    std::shared_ptr<DataNode> product;
    try {
        product = RegistryKey::localMachine().openSubKey(productRegistryKey);
    } catch (...) {
        return;
    }
    confinePaths(home);
    r.newLogText();
    ConfigurationVelmoraCollector configuration(product);
    configuration.stopWatcher();
    configuration.setDebugLog(&r.log);
    configuration.reload();

    // The paths as written.
    const KeyHandle collector = collectorKeyOrProduct();
    const std::optional<QString> temp =
        collector ? storedText(collector, QStringLiteral("dir_temp")) : std::nullopt;
    require(configuration.tempDirectory() == temp.value_or(collectorTempDirectory),
            "dir_temp is not as written", qstringToUtf8(configuration.tempDirectory()));
    for (const ActionConfig& action : configuration.getActions()) {
        if (action.type != int32_t(ActionType::TextFile) || !action.textFileSettings) continue;
        const KeyHandle key = openOrNull(productRegistryKey + "\\Targets\\" + action.name);
        if (!key) continue;
        if (const std::optional<QString> file = storedText(key, QStringLiteral("TextFilename")))
            require(action.textFileSettings->TextFilename == *file, "TextFilename is not as written");
        (void)action.actionBackupFileName();
    }
    const SecuritySettings security = configuration.securitySettings();
    (void)configuration.networkSettings();
    configuration.setDebugLog(nullptr);
    checkNetworkLines(security, r.newLogText());
}

void checkExportRoundTrip(Run& r) {
    if (!openOrNull(productRegistryKey)) return;
    const std::string first = r.folder + "/export-1.reg", second = r.folder + "/export-2.reg";
    std::string err;
    require(regTool({"export", kProductKey, first, "/y"}, err) == 0, "the product key does not export", err);
    std::vector<velmora::regtool::RegFileEntry> entries;
    velmora::regtool::RegFileError error;
    require(velmora::regtool::parseRegFile(readFile(first), entries, error), "the export does not parse",
            error.what);
    win32::RegDeleteTreeW(win32::HKEY_LOCAL_MACHINE, nullptr);
    require(regTool({"import", first}, err) == 0, "the export does not import", err);
    require(regTool({"export", kProductKey, second, "/y"}, err) == 0, "the import does not export", err);
    require(readFile(first) == readFile(second), "the export changes through an import");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    Run& r = run();
    const std::string home = r.home(data[0]);
    setenv("VELMORA_HOME", home.c_str(), 1);
    emptyStores();

    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string input = r.folder + "/input.reg";
    std::ofstream(input, std::ios::binary | std::ios::trunc) << text;
    std::vector<velmora::regtool::RegFileEntry> entries;
    velmora::regtool::RegFileError parseError;
    const bool parses = velmora::regtool::parseRegFile(text, entries, parseError);
    // The stores the file names, and whether one of them is past the limit.
    std::set<RootKey> roots;
    for (const auto& e : entries) roots.insert(e.key.root);
    bool pastLimit = false;
    for (const RootKey root : roots) {
        const win32::HKEY handle =
            root == RootKey::LocalMachine ? win32::HKEY_LOCAL_MACHINE : win32::HKEY_CURRENT_USER;
        if (home.size() + 1 + Run::storeNameLength(handle) > win32::registryStorePathLimit())
            pastLimit = true;
    }

    std::string err;
    const int code = regTool({"import", input}, err);
    // The store path check's sentence (other errors may quote the file's own text).
    const bool refusedForPath = err.rfind("ERROR: The settings store ", 0) == 0;
    require(code == 0 || code == 1, "the import answers another code");
    if (!parses)
        require(code == 1 && err.find(":" + std::to_string(parseError.line) + ": ") != std::string::npos,
                "a file that does not parse is not refused with its line", err);
    if (parses && pastLimit)
        require(code == 1 && refusedForPath, "a store past the limit is not refused", err);
    if (!pastLimit) require(!refusedForPath, "a store within the limit is refused for its path", err);
    if (code != 0) {
        require(err.rfind("ERROR: ", 0) == 0, "a refusal without its ERROR line", err);
        for (const win32::HKEY root : {win32::HKEY_LOCAL_MACHINE, win32::HKEY_CURRENT_USER})
            require(rootIsEmpty(root), "a refused import changed a store", err);
    }
    for (const win32::HKEY root : {win32::HKEY_LOCAL_MACHINE, win32::HKEY_CURRENT_USER}) {
        const std::string store = win32::registryStorePath(root);
        if (store.size() > win32::registryStorePathLimit())
            require(!fs::exists(store), "a store past the limit was made", store);
    }
    if (code != 0) return 0;

    readSettings(r, home);
    checkExportRoundTrip(r);
    return 0;
}
