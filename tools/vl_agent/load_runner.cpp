/*
 * Turns the options into one plan per connection, runs each plan's session on its own thread, then
 * adds the results into one report. Each thread writes only its own slot of report.sessions, which
 * is sized before any thread starts. The sums are taken only after every thread has joined.
 */
#include "tools/vl_agent/load_runner.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace dorvane::velmora::vlagent {

// Success needs no setup error, no session error, and every sent byte acknowledged.
bool LoadReport::ok() const {
    if (!error.empty()) return false;
    for (const auto& s : sessions)
        if (!s.error.empty()) return false;
    return acknowledgedBytes == bytesSent;
}

std::string LoadReport::summary() const {
    char text[512];
    // Rates divide by the whole run's time; a zero time gives zero rates instead of a division by
    // zero.
    const double perSecond = seconds > 0 ? 1.0 / seconds : 0;
    std::snprintf(text, sizeof text,
                  "sent %lld envelopes (%lld records, %lld bytes) over %zu connections in %.3f s: "
                  "%.1f envelopes/s, %.1f records/s; %lld bytes acknowledged",
                  (long long)envelopes, (long long)records, (long long)bytesSent, sessions.size(), seconds,
                  double(envelopes) * perSecond, double(records) * perSecond, (long long)acknowledgedBytes);
    std::string out = text;
    if (handshakes > 0) {
        std::string version;
        // The version shown is that of the last session that reports one.
        for (const auto& s : sessions)
            if (!s.tlsVersion.empty()) version = s.tlsVersion;
        std::snprintf(text, sizeof text, "; %d TLS handshakes (%s) in %.3f s (%.2f ms each)", handshakes,
                      version.c_str(), handshakeSeconds, handshakeSeconds * 1000.0 / handshakes);
        out += text;
    }
    if (!error.empty()) out += "\n" + error;
    // Only the first failing connection is listed, numbered from 1.
    for (size_t i = 0; i < sessions.size(); ++i)
        if (!sessions[i].error.empty()) {
            out += "\nconnection " + std::to_string(i + 1) + ": " + sessions[i].error;
            break;
        }
    return out;
}

LoadReport runLoad(const AgentOptions& options) {
    LoadReport report;
    std::shared_ptr<const TlsClientContext> tls;
    // Without --tls, tls stays null and no plan carries a context. A context that cannot be made
    // ends the run before any session starts, with report.error set.
    if (options.tls && !(tls = TlsClientContext::create(options.tlsCertDer, report.error))) return report;
    const int k = options.connections;
    std::vector<SessionPlan> plans(static_cast<size_t>(k));
    for (int i = 0; i < k; ++i) {
        SessionPlan& plan = plans[size_t(i)];
        plan.host = options.connectHost;
        plan.port = options.connectPort;
        plan.envelope = options.envelope;
        // With several connections, connection i gets seed + i and a host suffix -1, -2 and so on.
        // A single connection keeps the given seed and name.
        if (k > 1) {
            plan.envelope.seed = options.envelope.seed + uint64_t(i);
            char suffix[16];
            std::snprintf(suffix, sizeof suffix, "-%d", i + 1);
            plan.envelope.hostname += suffix;
        }
        // The first count % k plans take one extra envelope: count 10 over 3 connections gives 4,
        // 3, 3. The rate is split evenly, so 0 (unlimited) stays 0 for each.
        plan.count = options.count / k + (i < options.count % k ? 1 : 0);
        plan.deflate = options.deflate;
        plan.rate = options.rate / k;
        plan.timeoutMs = options.timeoutSeconds * 1000;
        plan.tls = tls;
        if (tls) {
            // Credentials derive from the base seed and the index, not from the per-connection
            // seed. A given uuid or secret replaces that part for every connection alike.
            plan.credentials = deriveCredentials(options.envelope.seed, i);
            if (options.uuid) plan.credentials.uuid = *options.uuid;
            if (options.secret) plan.credentials.secret = *options.secret;
        }
    }
    report.sessions.resize(size_t(k));
    const auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> threads;
        threads.reserve(size_t(k));
        for (int i = 0; i < k; ++i)
            threads.emplace_back([&, i] { report.sessions[size_t(i)] = runSession(plans[size_t(i)]); });
        for (auto& t : threads) t.join();
    }
    report.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& s : report.sessions) {
        report.envelopes += s.envelopes;
        report.records += s.records;
        report.bytesSent += s.bytesSent;
        report.acknowledgedBytes += s.acknowledgedBytes;
        report.handshakes += s.handshakes;
        report.handshakeSeconds += s.handshakeSeconds;
    }
    return report;
}

}  // namespace dorvane::velmora::vlagent
