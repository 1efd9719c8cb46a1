#pragma once
// The TLS listener's agent secrets: which agent (by uuid) holds which shared secret, which host name each
// connected agent claims, and the store that keeps the secrets on disk (agent_secrets_store.h). The one owner
// of them; the listener asks and reports, and logs what it is told.
//
// check (trust on first use): an unknown uuid is trusted and its secret kept, unless the host name it gives
// is claimed by another uuid (kConflict); a known uuid must present its kept secret (compared in constant
// time), else kIncorrect. Trusted and known agents claim their host name (any letter case) until
// agentLeft. A reset or a removal forgets secrets, not claims: the uuid is unknown again, and its next
// authentication is a first use with whatever secret it presents (the one it had included).
// The store: every change goes to it at once; it writes on its own thread. A removal is in force only once
// flush returned: the caller waits for it before it lets any agent in again.
//
// Thread-safe: the listener thread changes and checks, the health check reads (uuidOfHost). Secrets never
// leave this class except to the store; every copy of one is wiped.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector/listeners/agent_secrets_store.h"

namespace dorvane::velmora::collector {

class AgentSecrets {
  public:
    enum class Verdict { kFirstUse, kKnown, kConflict, kIncorrect };
    struct Check {
        Verdict verdict;
        std::string claimedBy;  // kConflict: the uuid that holds the host name
    };
    struct Loaded {
        SecretsLoadReport report;
        std::vector<std::string> uuids;  // the agents whose secrets were loaded
    };

    explicit AgentSecrets(std::string path);
    ~AgentSecrets();
    AgentSecrets(const AgentSecrets&) = delete;
    AgentSecrets& operator=(const AgentSecrets&) = delete;

    // Loads the file and starts the store; once, before the first change.
    Loaded load();
    const std::string& path() const { return path_; }

    Check check(const std::string& host, const std::string& uuid, const std::string& secret);
    // The agent that claimed `host` left: the name is free again.
    void agentLeft(const std::string& host);
    // The uuid that claims `host` (any letter case); empty when none.
    std::string uuidOfHost(const std::string& host);
    // Forgets the secret of one agent; true when one was held.
    bool forget(const std::string& uuid);
    void forgetAll();

    // Waits until every change is on disk; false when a write failed (`error`: its errno).
    bool flush(int& error);
    bool savePending();
    // A write failure since the last call (errno), or 0.
    int takeError();

    size_t secretCount();
    size_t claimCount();
    bool holdsSecretFor(const std::string& uuid);
    // For the most detailed debug level: each claim (host, uuid), then each agent's uuid with whether it
    // holds a secret. The secrets themselves never leave.
    void describe(const std::function<void(const std::string& host, const std::string& uuid)>& claim,
                  const std::function<void(const std::string& uuid, bool held)>& agent);

  private:
    const std::string path_;
    std::mutex lock_;
    SharedSecrets secrets_;                      // uuid → secret, under lock_
    std::map<std::string, std::string> claims_;  // host name in lower case → uuid, under lock_
    std::unique_ptr<SecretsStore> store_;
};

}  // namespace dorvane::velmora::collector
