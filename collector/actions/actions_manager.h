#pragma once
// Owns one action thread per enabled action that the collector serves, keyed by the action's identifier in
// its 36-character lower-case text form.
//   updateActions (the main loop): creates and starts threads for new actions, hands settings to existing
//     ones (taken at their next pass), recreates a thread whose action changed type, and stops and removes
//     threads of actions that left the configuration (event 131).
//   dispatchItems (the decoding threads, e-mail action threads with their action log): queues each envelope
//     once on every action its `action` list names, all of them sharing the one envelope read-only (each
//     action marks its own processed flags, see queued_envelope.h); an unknown identifier gives event 144
//     (each name at most once per 12 hours, at most kMaxUnknownReports names in that time). Refused once
//     the threads have stopped. Each item is prepared for its action (ActionThread::prepareItem) outside
//     managerLock_, between a look at the map and a second look under it, which picks the thread its name
//     leads to then; each action's items are then queued (ActionThread::addItem) outside the lock, so that a
//     slow target never holds up a change of the actions; a thread that left the configuration meanwhile puts
//     them in its backup file, as it does with what it had queued. dispatchDecoded (the decoding threads) is
//     the same with what the parse knew of each envelope: its encoded size, which then weighs it in the
//     actions' queues instead of a measuring, and the texts renderDecoded made, which each item takes instead
//     of being prepared (ActionThread::prepareDecodedItem); and unless the lane is busy (callerBusy), each
//     action's items are handed to it together, in their order (ActionThread::addItems: an idle worker's
//     items are delivered on the lane's thread).
//   renderDecoded (the thread that has just parsed an envelope): each action the envelope names (once, and
//     that exists) makes its text of it now (ActionThread::renderAhead), outside managerLock_.
//   hasRoomFor (a decoding thread, before each piece of a large frame): whether every action the envelope
//     names (and that exists) has room (ActionThread::hasRoom) and does not hold decoding back
//     (ActionThread::holdsDecodingBack), without waiting.
//   waitForRoom (a decoding thread, before each chunk): waits while some action can keep nothing more
//     (ActionThread::takesMore false: its queue is at the bound and its backup file refuses), outside
//     managerLock_, woken when one has room again and asking the blocked one about once a second to retry
//     its backup file. Every action waits with it: one full action delays the others' items, it loses none.
//     Several decoding threads may wait at once: the one the room event wakes passes the wake on.
//     It waits likewise, without the error line and the backup file retries, while some action holds
//     decoding back because it has enough decoded items for a target that keeps up (normal flow control).
//     Only the decoding threads wait: dispatchItems itself never does.
//   workerThreadMaintenance (the maintenance thread): repairs threads that report themselves unhealthy.
// managerLock_ is held (shared by the decoding threads' calls) while each of the three looks at the map, but
// never while waiting for an action thread or while one delivers: threads are started and stopped after it is
// released, handing over settings never waits for a pass, and items are handed over after it is released. The
// destructor stops every thread, then refuses further dispatching and releases them (each hands its queue
// to its backup handler, also when its worker does not end in time); what a stopping e-mail action
// dispatches meanwhile (its action log) still reaches the thread it names, or that thread's backup file.
// Thread classes by type come from a factory; types without a class (the database action) get no thread.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "collector/actions/action_thread.h"
#include "collector/ingest/packet_dispatcher.h"
#include "common/logging.h"
#include "common/logging_file.h"
#include "configuration/actions/action_config.h"
#include "platform/win32/sync.h"

namespace dorvane::velmora::configuration {
class ConfigurationVelmora;
}

namespace dorvane::velmora::collector {

class ActionsManager : public PacketDispatcher {
  public:
    using ThreadFactory = std::function<std::unique_ptr<ActionThread>(
        logging::LoggingFile& log, const configuration::ActionConfig& config, bool withBackup)>;

    // The collector's thread classes by type.
    static std::unique_ptr<ActionThread> createActionThread(logging::LoggingFile& log,
                                                            const configuration::ActionConfig& config,
                                                            bool withBackup);

    ActionsManager(logging::LoggingFile& log, bool backupSwitch, ThreadFactory factory = &createActionThread);
    ~ActionsManager() override;
    ActionsManager(const ActionsManager&) = delete;
    ActionsManager& operator=(const ActionsManager&) = delete;

    // The configuration the e-mail actions find their action-log target and time zone in (set before the
    // first updateActions; it outlives the manager). Without it they log no activity.
    void setConfiguration(const configuration::ConfigurationVelmora* configuration) {
        configuration_ = configuration;
    }
    void updateActions(const std::vector<configuration::ActionConfig>& actions);
    void dispatchItems(std::vector<PBData>&& items) override;
    void dispatchDecoded(std::vector<PBData>&& items, std::vector<DecodedInfo>&& decoded,
                         bool callerBusy) override;
    Renderings renderDecoded(const PBData& envelope, size_t encodedSize) override;
    bool waitForRoom(const std::function<bool()>& stopWaiting) override;
    bool hasRoomFor(const PBData& envelope) override;
    void workerThreadMaintenance();

    size_t threadCount();
    std::shared_ptr<ActionThread> thread(const std::string& key);

    static constexpr int64_t kUnknownSuppressSeconds = 43200;
    static constexpr size_t kMaxUnknownReports = 100;
    // The wait for room looks at the stop this often, and has a blocked action retry its backup file every
    // kRetrySlices of them.
    static constexpr uint32_t kRoomSliceMs = 100;
    static constexpr int kRetrySlices = 10;

  private:
    // Under managerLock_ (shared will do).
    void reportUnknownAction(const std::string& action);

    std::map<std::string, std::shared_ptr<ActionThread>, std::less<>> actionThreads_;
    // Exclusive where the map changes or the destruction begins, shared where it is only read (the
    // decoding threads, side by side).
    std::shared_mutex managerLock_;
    logging::LoggingFile& log_;
    logging::Logging eventLog_;
    bool backupSwitch_;
    ThreadFactory factory_;
    bool destroying_ = false;  // the destructor has begun: the map changes no more
    bool released_ = false;    // the destructor has stopped every thread and released the map
    const configuration::ConfigurationVelmora* configuration_ = nullptr;
    // Signalled by an action thread that takes items again (auto-reset).
    win32::HANDLE roomEvent_ = nullptr;
    // Unknown names reported in the current suppression period (under unknownLock_).
    std::mutex unknownLock_;
    std::set<std::string> unknownReported_;
    int64_t unknownPeriodStart_ = 0;
};

}  // namespace dorvane::velmora::collector
