#pragma once
// Looks up the confirmed host names of addresses on threads of their own, so that no listener waits for the
// DNS while its other agents are read and acknowledged, and no slow answer holds up the look-up of another
// address.
//   request (any thread): starts the look-up of the address on a thread of its own unless it is queued or
//     being looked up already; while kMaxRunning look-ups run, the address waits its turn (first asked,
//     first served) and the next thread to finish takes it.
//   withdraw (any thread): an address still waiting for its turn leaves the queue (nobody waits for its name
//     any more); a look-up that has started runs to its end.
//   takeAnswers (the owner's thread): the look-ups finished since the last call, as (address, name) with the
//     lower-cased confirmed name, or the address itself when it has none (HostNameCache::confirmedName).
//   Destruction: drops the queue, asks the running look-ups to keep their answers and waits for them up to
//     one second; a thread still inside a look-up is left to finish on its own (it touches only state it
//     shares with nobody else).
// A look-up ends within the resolver's own bounds: the DNS client's (3 s per query with its retry, less when
// resolv.conf says so), then the system's look-up (hosts file, name service) with resolv.conf's time-out and
// attempts.

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "collector/hostauth/dns_resolver.h"

namespace dorvane::network {

class NameLookups {
  public:
    // Look-ups that run at once, each on its thread: a flood of new addresses costs no more threads than
    // this, and the addresses past it wait their turn.
    static constexpr size_t kMaxRunning = 256;

    // `system` must outlive every look-up, also one left running at destruction (the process's own does).
    explicit NameLookups(SystemNameService& system = systemNameService());
    ~NameLookups();
    NameLookups(const NameLookups&) = delete;
    NameLookups& operator=(const NameLookups&) = delete;

    void request(const std::string& address);
    void withdraw(const std::string& address);
    std::vector<std::pair<std::string, std::string>> takeAnswers();
    // Addresses queued or being looked up.
    size_t pending() const;
    // Look-ups running now.
    size_t running() const;

    // What the threads share with the object (opaque; the threads keep it alive after the object went).
    struct Shared;

  private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace dorvane::network
