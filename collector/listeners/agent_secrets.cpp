/*
 * Keeps the agents' secrets and host claims in two maps behind one mutex and forwards every secret
 * change to a store. load merges the file's secrets, then creates that store over the same map and
 * mutex. Because check, forget, forgetAll, flush, savePending and takeError dereference the store,
 * load must run before any of them. Claims live only in memory.
 */
#include "collector/listeners/agent_secrets.h"

#include "common/constant_time.h"
#include "common/string_helpers.h"

namespace dorvane::velmora::collector {

AgentSecrets::AgentSecrets(std::string path) : path_(std::move(path)) {}

// The store was given secrets_ and lock_, so it is destroyed before the map's secrets are wiped.
AgentSecrets::~AgentSecrets() {
    store_.reset();  // writes what is still queued
    for (auto& entry : secrets_) wipeString(entry.second);
}

AgentSecrets::Loaded AgentSecrets::load() {
    Loaded result;
    SharedSecrets loaded;
    // The file's secrets land in a local map first and are merged under the lock below.
    result.report = loadSecretsFile(path_, loaded);
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto& [uuid, secret] : loaded) {
            result.uuids.push_back(uuid);
            std::string& kept = secrets_[uuid];
            // The old secret of a uuid already held is wiped before it is overwritten.
            wipeString(kept);
            kept = secret;
        }
    }
    // A damaged file, one of the earlier format, one that still holds lines this version no longer keeps, or
    // a missing one whose earlier generation is still beside it (it must not stand in for the file later) is
    // written anew at once; every later change is appended.
    const SecretsLoadReport& report = result.report;
    // Created after the merge so the store starts from the loaded state; the last argument asks it
    // to rewrite the whole file.
    store_ =
        std::make_unique<SecretsStore>(path_, secrets_, lock_,
                                       report.result == SecretsLoadResult::Damaged || report.earlierFormat ||
                                           report.previousLeftUnread || report.obsoleteLines);
    for (auto& entry : loaded) wipeString(entry.second);
    return result;
}

// Host names are lower-cased first, so "Web01" and "web01" are one claim. A claim held by the same
// uuid, or by an empty uuid, does not block a first use.
AgentSecrets::Check AgentSecrets::check(const std::string& host, const std::string& uuid,
                                        const std::string& secret) {
    const std::string claimed = toLower(host);
    std::lock_guard<std::mutex> guard(lock_);
    const auto known = secrets_.find(uuid);
    if (known == secrets_.end()) {
        if (const auto it = claims_.find(claimed);
            it != claims_.end() && !it->second.empty() && it->second != uuid)
            return {Verdict::kConflict, it->second};
        // Stored under the lock, so a later check of the same uuid finds it known.
        secrets_[uuid] = secret;
        store_->put(uuid, secret);
        claims_[claimed] = uuid;
        return {Verdict::kFirstUse, {}};
    }
    // A wrong secret leaves the claims as they were.
    if (!equalsConstantTime(known->second, secret)) return {Verdict::kIncorrect, {}};
    // A known agent takes the host name even from another uuid that claimed it.
    claims_[claimed] = uuid;
    return {Verdict::kKnown, {}};
}

void AgentSecrets::agentLeft(const std::string& host) {
    std::lock_guard<std::mutex> guard(lock_);
    claims_.erase(toLower(host));
}

std::string AgentSecrets::uuidOfHost(const std::string& host) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = claims_.find(toLower(host));
    return it != claims_.end() ? it->second : std::string();
}

bool AgentSecrets::forget(const std::string& uuid) {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = secrets_.find(uuid);
    if (it == secrets_.end()) return false;
    wipeString(it->second);
    secrets_.erase(it);
    store_->erase(uuid);
    return true;
}

// Claims are kept; only the secrets are cleared, in memory and through the store.
void AgentSecrets::forgetAll() {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& entry : secrets_) wipeString(entry.second);
    secrets_.clear();
    store_->clear();
}

bool AgentSecrets::flush(int& error) { return store_->flush(error); }

bool AgentSecrets::savePending() { return store_->pending(); }

int AgentSecrets::takeError() { return store_->takeError(); }

size_t AgentSecrets::secretCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return secrets_.size();
}

size_t AgentSecrets::claimCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return claims_.size();
}

bool AgentSecrets::holdsSecretFor(const std::string& uuid) {
    std::lock_guard<std::mutex> guard(lock_);
    return secrets_.count(uuid) != 0;
}

void AgentSecrets::describe(const std::function<void(const std::string&, const std::string&)>& claim,
                            const std::function<void(const std::string&, bool)>& agent) {
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [host, uuid] : claims_) claim(host, uuid);
    // `held` is false for a uuid kept with an empty secret.
    for (const auto& [uuid, secret] : secrets_) agent(uuid, !secret.empty());
}

}  // namespace dorvane::velmora::collector
