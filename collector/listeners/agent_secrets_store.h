#pragma once
// The store that keeps the agents' secrets file (agent_secrets_file.h) in step with AgentSecrets
// (agent_secrets.h) on a thread of its own.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "collector/listeners/agent_secrets_file.h"

namespace dorvane::velmora::collector {

// Keeps the cache file in step with the agents' secrets on a thread of its own. The secrets are the owner's
// (one copy per agent in the process, not a second one here): the owner changes its map under its lock and
// tells each change to put, erase or clear, which queue the change line and return at once (a caller that
// must know a removal is on disk waits with flush); the thread appends the queued learnt secrets as one
// record and syncs it, and writes a new generation when the batch holds a removal, after a failed write, and
// when the log holds more records than max(kCompactMinimum, entries / kEntriesPerRecord) beyond the last one.
// Destruction writes what is queued.
class SecretsStore {
  public:
    static constexpr size_t kEntriesPerRecord = 256;
    static constexpr size_t kCompactMinimum = 1024;

    // `secrets`: the owner's map (AgentSecrets', at the start the loaded cache), read under `secretsLock`
    // when a generation is written; both outlive the store. `rewrite`: write a new generation at once (the
    // file was damaged, of the earlier format, held lines no longer kept, or was missing beside an older
    // one).
    SecretsStore(std::string path, const SharedSecrets& secrets, std::mutex& secretsLock, bool rewrite);
    ~SecretsStore();
    SecretsStore(const SecretsStore&) = delete;
    SecretsStore& operator=(const SecretsStore&) = delete;

    // Each call follows the change in the owner's map (the owner may hold its lock).
    void put(const std::string& uuid, const std::string& secret);
    void erase(const std::string& uuid);
    void clear();
    // Waits until every change queued before the call is on disk; false when a write since the last call
    // failed (`error` gets its errno).
    bool flush(int& error);
    // Whether changes wait for their write.
    bool pending();
    // A write failure since the last call (errno), or 0; the owner logs it.
    int takeError();
    size_t generationsWritten();

  private:
    void run();
    bool appendRecord(const std::string& changes);
    bool writeGeneration();
    size_t entryCount();

    const std::string path_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::string queued_;  // change lines not yet written, under lock_
    uint64_t queuedSerial_ = 0;
    uint64_t writtenSerial_ = 0;
    bool rewrite_ = false;
    bool removalQueued_ = false;  // an erase or a clear waits: its batch writes a new generation
    bool stop_ = false;
    int error_ = 0;
    int flushError_ = 0;
    size_t generations_ = 0;
    const SharedSecrets& secrets_;  // under secretsLock_, never taken while lock_ is held
    std::mutex& secretsLock_;
    // Writer thread only.
    size_t recordsSinceGeneration_ = 0;
    bool generationOwed_ = false;  // the last write failed: the next one writes the file whole
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace dorvane::velmora::collector
