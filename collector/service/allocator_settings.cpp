// jemalloc's settings for the collector, read by the allocator at its start (linked only with jemalloc).
// A drained backlog (a target that came back, a burst of agents) should not stay resident: freed pages go
// back to the system about a second after they fall idle, by one background thread of jemalloc, also when the
// collector then allocates nothing more that would drive the purging. One arena for every thread: the
// decoding lanes allocate the envelopes that the action threads free, and an arena per lane kept its own
// idle pages (measured on deflated streams over 16 connections and four lanes: a peak of 68 MiB against 55
// with one arena, at no loss of records/s; the threads' caches keep the arena's lock off the common path).
extern "C" {
extern const char* const malloc_conf;
const char* const malloc_conf =
    "background_thread:true,max_background_threads:1,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:1";
}
