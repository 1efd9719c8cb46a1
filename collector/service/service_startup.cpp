#include "collector/service/service_startup.h"

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>

#include "collector/actions/actions_manager.h"
#include "collector/ingest/queue_buffer.h"
#include "collector/ingest/queue_manager.h"
#include "collector/ingest/raw_packet_file.h"
#include "collector/listeners/published_listener.h"
#include "collector/service/collector_runtime.h"
#include "collector/service/global_objects.h"
#include "collector/service/protobuf_log_handler.h"
#include "collector/service/startup_check.h"
#include "collector/service_threads/thread_health_check.h"
#include "collector/service_threads/thread_maintenance.h"
#include "common/debug_names.h"
#include "common/global_constants.h"
#include "common/registry_key.h"
#include "common/string_helpers.h"
#include "components/api/exports.h"
#include "configuration/configuration_velmora_collector.h"
#include "platform/win32/clock.h"
#include "platform/win32/module.h"
#include "platform/win32/registry.h"

namespace dorvane::daemon {

using velmora::collector::ActionsManager;
using velmora::collector::QueueBuffer;
using velmora::collector::QueueManager;
using velmora::collector::ThreadHealthCheck;
using velmora::collector::ThreadMaintenance;
using velmora::configuration::ConfigurationVelmoraCollector;

namespace {

using Names = logging::DebugNames<"dorvane::daemon">;

constexpr uint32_t kMaxPath = 260;
constexpr uint32_t kDrainPollMilliseconds = 100;
constexpr uint32_t kWatcherPollMilliseconds = 100;
constexpr std::string_view kLoadFunction = Names::of<"loadConfiguration">;
constexpr const char* kCleanupFunction = "cleanupAll";

std::atomic<bool> debugLogOpened{false};

// The collector's temporary directory: the configured one, or the default while there is no configuration.
std::string tempDirectoryOf(const CollectorRuntime& runtime) {
    return velmora::configuration::tempDirectoryOf(runtime.configuration.get());
}

void registerOwnEventSource() {
    char16_t path[kMaxPath] = {};
    const uint32_t length = win32::GetModuleFileNameW(nullptr, path, kMaxPath);
    const std::u16string programFile(path, length < kMaxPath ? length : kMaxPath - 1);
    logging::registerEventSource(programFile, programFile);
}

// Action threads keep a backup file of their queue, so that nothing they hold is lost at a stop.
bool actionBackupSwitch() { return true; }

// Waits until the decoding threads have taken everything from the queue, or until the deadline.
void drainQueue(QueueBuffer& queue, int64_t deadline) {
    if (win32::waitUntil([&queue] { return queue.rawPacketCount() == 0; }, deadline, kDrainPollMilliseconds))
        return;
    globalDebugLog.logNumber(logging::kLogError, kCleanupFunction,
                             "Raw-packet queue not drained at the shutdown deadline",
                             static_cast<int32_t>(queue.rawPacketCount()));
}

}  // namespace

bool initializeDebugLog() {
    if (debugLogOpened.exchange(true)) return true;
    if (globalDebugLog.openDebugLog(QString())) return true;
    globalLogging.reportEvent(logging::EventId::DebugLogFailed, logging::kSeverityError);
    return false;
}

void createTempDirectory() {
    // The whole chain: a fresh installation directory has no "temp" folder yet.
    const std::string path = qstringToLocal8Bit(expandEnvironment(collectorTempDirectory));
    std::error_code ignored;
    std::filesystem::create_directories(path, ignored);
}

bool loadConfiguration(CollectorRuntime& runtime) {
    std::shared_ptr<DataNode> productKey;
    try {
        productKey = RegistryKey::localMachine().openSubKey(productRegistryKey);
    } catch (const std::exception& e) {
        globalDebugLog.logText(logging::kLogError, kLoadFunction, "Unable to open the product registry key",
                               e.what());
        return false;
    }
    try {
        auto configuration = std::make_unique<ConfigurationVelmoraCollector>(productKey);
        // The first reading; the watcher reads again only when the change counter rises.
        configuration->reload();
        CollectorRuntime::keepUntilExit(runtime.configuration);  // one a former stop had to keep
        runtime.configuration = std::move(configuration);
    } catch (const std::exception& e) {
        globalDebugLog.logText(logging::kLogError, kLoadFunction, "Unable to build the configuration",
                               e.what());
        return false;
    }
    return true;
}

void createQueueAndActions(CollectorRuntime& runtime) {
    // The mail component's module (hidden socket window class, socket start-up); its result is not checked.
    _QuillnetSSL_HTMLMailerS_StaticInit(nullptr);

    // Decoding is spread over lanes, one thread each: one connection's records stay in order in its lane.
    runtime.queue = std::make_unique<QueueBuffer>(globalDebugLog, nullptr, QueueBuffer::defaultLaneCount());
    runtime.keptChunksQueued = false;  // for this queue, by the first configuration pass
    QueueBuffer& queue = *runtime.queue;
    runtime.queueManager = std::make_unique<QueueManager>(globalDebugLog, queue);
    runtime.queueManager->startConsumers();

    runtime.actions = std::make_unique<ActionsManager>(globalDebugLog, actionBackupSwitch());
    runtime.actions->setConfiguration(runtime.configuration.get());
    queue.setDispatcher(runtime.actions.get());
    queue.dumps().setDumpDirectory(tempDirectoryOf(runtime));
}

void startServiceThreads(CollectorRuntime& runtime) {
    if (runtime.actions == nullptr || runtime.queue == nullptr) return;
    runtime.maintenance = std::make_unique<ThreadMaintenance>(globalDebugLog, *runtime.actions);
    runtime.maintenance->start();
    runtime.healthCheck = std::make_unique<ThreadHealthCheck>(globalDebugLog, *runtime.queue,
                                                              velmora::collector::publishedPlainListener(),
                                                              velmora::collector::publishedSslListener());
    runtime.healthCheck->start();
}

bool initializeAll(CollectorRuntime& runtime) {
    // Nothing is built, registered or written to the store when it cannot work; the operator is told why.
    if (const std::string problem = startupProblem(); !problem.empty()) {
        reportStartupProblem(problem);
        return false;
    }
    registerOwnEventSource();
    initializeDebugLog();
    createTempDirectory();
    if (!loadConfiguration(runtime)) {
        reportStartupProblem("the settings in " + win32::registryStorePath(win32::HKEY_LOCAL_MACHINE) +
                             " cannot be loaded (the debug log says why).");
        return false;
    }
    ConfigurationVelmoraCollector& configuration = *runtime.configuration;
    globalDebugLog.setThreshold(configuration.getDebugSettings().debugLevel);
    configuration.setDebugLog(&globalDebugLog);
    createQueueAndActions(runtime);
    startServiceThreads(runtime);
    installProtobufLogHandler();
    return true;
}

void updateActionsFromConfiguration(CollectorRuntime& runtime) {
    if (runtime.configuration == nullptr || runtime.actions == nullptr) return;
    runtime.actions->updateActions(runtime.configuration->getActions());
}

size_t applyConfiguration(CollectorRuntime& runtime) {
    // The dump files' directory is read under their own lock, so it may change while the decoding threads
    // run.
    if (runtime.queue != nullptr) runtime.queue->dumps().setDumpDirectory(tempDirectoryOf(runtime));
    updateActionsFromConfiguration(runtime);
    if (runtime.keptChunksQueued || runtime.queue == nullptr || runtime.actions == nullptr) return 0;
    // What the last run acknowledged but could not decode before it stopped goes first: behind the action
    // threads it names, ahead of anything the listeners take.
    runtime.keptChunksQueued = true;
    return velmora::collector::replayKeptChunks(*runtime.queue, tempDirectoryOf(runtime), globalDebugLog);
}

void cleanupAll(CollectorRuntime& runtime, int64_t deadline, bool listenersStopped) {
    // A service thread that does not stop in time is kept by its thread base, and so is what it reads: the
    // health check reads the queue, the maintenance thread the action manager.
    globalDebugLog.log(logging::kLogInfo, kCleanupFunction, "Delete/Stop health check thread");
    // Both are asked before either is waited for, so the two stops take one time limit, not two.
    if (runtime.healthCheck != nullptr) runtime.healthCheck->requestStop();
    if (runtime.maintenance != nullptr) runtime.maintenance->requestStop();
    bool healthStopped = true;
    if (runtime.healthCheck != nullptr) {
        healthStopped = runtime.healthCheck->stop();
        runtime.healthCheck.reset();
    }
    globalDebugLog.log(logging::kLogInfo, kCleanupFunction, "Delete/Stop maintenance thread");
    bool maintenanceStopped = true;
    if (runtime.maintenance != nullptr) {
        maintenanceStopped = runtime.maintenance->stop();
        runtime.maintenance.reset();
    }

    globalDebugLog.log(logging::kLogInfo, kCleanupFunction, "Delete queue & queue manager");
    bool decodingStopped = true;
    QueueBuffer* queue = runtime.queue.get();
    if (QueueManager* manager = runtime.queueManager.get()) {
        if (listenersStopped && queue != nullptr) drainQueue(*queue, deadline);
        // Past the deadline the decoding pass stops at its next chunk; what it leaves is kept below.
        if (queue != nullptr && win32::time64() > deadline) queue->abortDecoding();
        manager->stop();
        decodingStopped = manager->runningWorkers() == 0;
        if (decodingStopped && queue != nullptr)
            velmora::collector::keepUndecodedChunks(*queue, tempDirectoryOf(runtime), globalDebugLog);
        if (decodingStopped) runtime.queueManager.reset();
    }
    if (queue != nullptr) {
        if (listenersStopped && decodingStopped && healthStopped) {
            runtime.queue.reset();
        } else {
            globalDebugLog.log(logging::kLogError, kCleanupFunction, "Raw-packet queue still in use, kept");
        }
    }

    globalDebugLog.log(logging::kLogInfo, kCleanupFunction, "Delete actions manager");
    if (runtime.actions != nullptr) {
        if (decodingStopped && maintenanceStopped) {
            if (runtime.queue != nullptr) runtime.queue->setDispatcher(nullptr);
            runtime.actions.reset();
        } else {
            globalDebugLog.log(logging::kLogError, kCleanupFunction, "Action manager still in use, kept");
        }
    }

    globalDebugLog.log(logging::kLogInfo, kCleanupFunction, "Delete global settings");
    if (ConfigurationVelmoraCollector* configuration = runtime.configuration.get()) {
        configuration->stopWatcher();
        win32::waitUntil([configuration] { return !configuration->watcherRunning(); }, deadline,
                         kWatcherPollMilliseconds);
        if (!listenersStopped) {
            globalDebugLog.log(logging::kLogError, kCleanupFunction,
                               "Listener threads still running, configuration kept");
        } else if (configuration->watcherRunning()) {
            globalDebugLog.log(logging::kLogError, kCleanupFunction,
                               "Configuration watcher still running, configuration kept");
        } else {
            runtime.configuration.reset();
        }
    }
    globalDebugLog.log(logging::kLogInfo, kCleanupFunction, "All objects destroyed");
}

}  // namespace dorvane::daemon
