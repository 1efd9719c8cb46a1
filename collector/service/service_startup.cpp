#include "collector/service/service_startup.h"

#include <atomic>
#include <filesystem>
#include <memory>

#include "collector/service/global_objects.h"
#include "common/global_constants.h"
#include "common/registry_key.h"
#include "common/string_helpers.h"
#include "platform/win32/module.h"

namespace dorvane::daemon {
namespace {

constexpr uint32_t kEventDebugLogFailed = 120;
constexpr int kDefaultDebugLevel = 3;
constexpr uint32_t kMaxPath = 260;

std::atomic<bool> debugLogOpened{false};
std::atomic<int> debugLevel{kDefaultDebugLevel};
// The product key, open while the collector runs.
std::shared_ptr<DataNode> productKey;

void registerOwnEventSource() {
    char16_t path[kMaxPath] = {};
    const uint32_t length = win32::GetModuleFileNameW(nullptr, path, kMaxPath);
    const std::u16string programFile(path, length < kMaxPath ? length : kMaxPath - 1);
    logging::registerEventSource(programFile, programFile);
}

}  // namespace

bool initializeDebugLog() {
    if (debugLogOpened.exchange(true)) return true;
    if (globalDebugLog.openDebugLog(QString())) return true;
    globalLogging.report(kEventDebugLogFailed, logging::kSeverityError, 0, 0);
    return false;
}

void createTempDirectory() {
    // The whole chain: a fresh installation directory has no "temp" folder yet.
    const std::string path = qstringToLocal8Bit(expandEnvironment(collectorTempDirectory));
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
}

bool loadConfiguration() {
    try {
        productKey = RegistryKey::localMachine().openSubKey(productRegistryKey);
    } catch (...) {
        return false;
    }
    int level = kDefaultDebugLevel;
    try {
        level = boost::get<LongData>(productKey->getValue(QStringLiteral("debuglevel_collector"))).number;
    } catch (...) {
    }
    debugLevel = level;
    return true;
}

int configuredDebugLevel() { return debugLevel; }

bool initializeAll() {
    registerOwnEventSource();
    initializeDebugLog();
    createTempDirectory();
    if (!loadConfiguration()) return false;
    globalDebugLog.setThreshold(configuredDebugLevel());
    return true;
}

void cleanupAll() {
    static constexpr const char* kFunction = "cleanupAll";
    globalDebugLog.log(3, kFunction, "Delete global settings");
    productKey.reset();
    globalDebugLog.log(3, kFunction, "All objects destroyed");
}

}  // namespace dorvane::daemon
