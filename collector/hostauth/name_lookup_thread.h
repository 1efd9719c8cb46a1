#pragma once
// Looks up the confirmed host names of addresses on a thread of its own, so that no listener waits for the
// DNS while its other agents are read and acknowledged.
//   request (any thread): queues the address unless it is queued or being looked up already; the thread
//     starts with the first request.
//   takeAnswers (the owner's thread): the look-ups finished since the last call, as (address, name) with the
//     lower-cased confirmed name, or the address itself when it has none (HostNameCache::confirmedName).
//   Destruction: asks the thread to end and waits for it up to one second; a thread still inside a look-up
//     is left to finish on its own (it touches only state it shares with nobody else), and its answer is
//     dropped.
// The look-ups themselves are bounded by the DNS client (3 s per query with its retry); the system's look-up
// (hosts file, name service) keeps the system's own time-outs, which is why the owner also puts a deadline on
// whatever waits for an answer.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/hostauth/dns_resolver.h"

namespace dorvane::network {

class NameLookupThread {
  public:
    // `system` must outlive every look-up, also one left running at destruction (the process's own does).
    explicit NameLookupThread(SystemNameService& system = systemNameService());
    ~NameLookupThread();
    NameLookupThread(const NameLookupThread&) = delete;
    NameLookupThread& operator=(const NameLookupThread&) = delete;

    void request(const std::string& address);
    std::vector<std::pair<std::string, std::string>> takeAnswers();
    // Addresses queued or being looked up.
    size_t pending() const;

    // What the thread shares with the object (opaque; the thread keeps it alive after the object went).
    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace dorvane::network
