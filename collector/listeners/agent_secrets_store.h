#pragma once
// The agents' secrets on disk (agent uuid → secret): the file's format, its loading, and the store that
// keeps it in step with AgentSecrets (agent_secrets.h) on a thread of its own.
//
// Entry text: "uuid:secret\n" per entry with a non-empty secret. A backslash, ":" and a line feed inside
// uuid or secret are written behind a backslash ("\\", "\:", "\n"), so every secret comes back as it was;
// the reader takes text without escapes as before (a backslash before any other byte, or at the end, is kept
// as it stands). Empty fields between colons are skipped, and a later line with the same uuid wins.
//
// The file is a log of records (SecretsStore): the line "VLSC2", then one line per record, each the base64
// of one data-protection blob of a text of changes: "+uuid:secret" (learnt), "-uuid" (forgotten), "!" (all
// forgotten), one per line, escaped as above. A record that does not decode or unprotect costs its own
// changes only. Learnt secrets are appended; now and then, and for every removal (erase, clear), the store
// writes the whole cache as a new generation (records of up to kEntriesPerRecord entries), so the file never
// grows with the number of changes, a save never rewrites the cache for one learnt secret, and a removal is
// never a record of its own that damage could lose. A new generation goes into place by a rename, with a
// copy of itself as "<file>.previous" (an older generation is removed first: it may hold secrets removed
// since). Files written by earlier versions may still hold "-" and "!" records; they load as before.
//
// Loading: a file of the earlier format (one blob of the entry text, no "VLSC2" line) loads as before and is
// written anew in the log format. A file with records that cannot be read, or that cannot be read at all, is
// Damaged: it is renamed to "<file>.damaged", the previous generation is loaded first and the readable
// records of the damaged file on top of it. So damage loses at most secrets learnt after the last
// generation (their agents are unknown again and trusted on their next first use); it never brings back one
// that a removal took away. A missing file with a previous generation beside it loads that generation.
//
// Files and folder are private (0600, folder 0700); every work copy of a secret is wiped.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dorvane::velmora::collector {

using SharedSecrets = std::map<std::string, std::string>;

// The entry text of `secrets`.
std::string composeSecretsText(const SharedSecrets& secrets);
// Adds the entries of an entry text to `secrets`; answers the number of non-empty lines.
size_t parseSecretsText(const std::string& text, SharedSecrets& secrets);

enum class SecretsLoadResult { Loaded, Missing, Unopenable, Damaged };
struct SecretsLoadReport {
    SecretsLoadResult result = SecretsLoadResult::Missing;
    size_t lines = 0;            // entries and changes read
    size_t unreadable = 0;       // records that could not be read (Damaged)
    bool earlierFormat = false;  // the file was of the earlier format: write it anew
    bool fromPrevious = false;   // the previous generation was loaded (Damaged, or a missing file)
    std::string damagedCopy;     // where the damaged file now is; empty when it could not be moved
    int error = 0;               // errno of Unopenable
};
// Loads the cache file at `path` into `secrets` as described above.
SecretsLoadReport loadSecretsFile(const std::string& path, SharedSecrets& secrets);
// Writes `secrets` whole in the earlier format (one blob) over `path`, through a temporary file and a rename.
// Kept to read files of earlier versions in tests and as the benchmark's reference. On failure: false, and
// `error` holds the errno.
bool saveSecretsFile(const std::string& path, const SharedSecrets& secrets, int& error);

// Keeps the cache file in step with the agents' secrets on a thread of its own: put, erase and clear
// queue the change and return at once (a caller that must know a removal is on disk waits with flush); the
// thread appends the queued learnt secrets as one record and syncs it, and writes a new generation when the
// batch holds a removal, after a failed write, and when the log holds more records than
// max(kCompactMinimum, entries / kEntriesPerRecord) beyond the last one. Destruction writes what is queued.
class SecretsStore {
  public:
    static constexpr size_t kEntriesPerRecord = 256;
    static constexpr size_t kCompactMinimum = 1024;

    // `secrets`: what AgentSecrets holds at the start (the loaded cache); `rewrite`: write a new generation
    // at once (the file was damaged, missing or of the earlier format).
    SecretsStore(std::string path, const SharedSecrets& secrets, bool rewrite);
    ~SecretsStore();
    SecretsStore(const SecretsStore&) = delete;
    SecretsStore& operator=(const SecretsStore&) = delete;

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
    // Writer thread only.
    SharedSecrets mirror_;
    size_t recordsSinceGeneration_ = 0;
    bool generationOwed_ = false;  // the last write failed: the next one writes the file whole
    int fd_ = -1;
    std::thread thread_;
};

}  // namespace dorvane::velmora::collector
