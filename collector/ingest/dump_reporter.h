#pragma once
// Dumps bytes the decoding threads could not use and reports them in the event log (140, 141, 143).
//   dump: appends the bytes and "#\n" to this minute's dump file of the connection
//     ("vl_collector_YYYY_MM_DD_HH_MM_<address>-<port>.dump" in the dump directory, whose %NAME%s are
//     expanded; the date goes into the name only, so a long directory never cuts it) and returns its path
//     (also when the file could not be opened, which is logged). Callers dump each received byte at most
//     once. Until setDumpDirectory, the directory is the collector's default temporary folder.
//   Bound: the dump files of the directory together stay below maxDumpBytes; before a dump would cross it,
//     the oldest dump files are deleted (each deletion logged at level 1). Only files named like dumps are
//     counted or deleted, so the backup files that share the folder are never touched.
//   reportUndecodable / reportUnrecognized / reportPartial: the three events with their suppression times.
// Every decoding lane's parser shares one reporter: its dumps, their bound and the events' suppression are
// the collector's, not a lane's. Thread-safe: the directory is read under one lock, and a dump (its
// room-making and its write) is made under another, so the bound counts every lane's dumps.

#include <cstdint>
#include <mutex>
#include <string>

#include "common/logging.h"
#include "common/logging_file.h"

namespace dorvane::velmora::collector {

class DumpReporter {
  public:
    static constexpr uint64_t kDefaultMaxDumpBytes = 256ull * 1024 * 1024;

    explicit DumpReporter(logging::LoggingFile& log);

    std::string dump(const uint8_t* data, size_t length, const std::string& connectionKey);

    void reportUndecodable(uint64_t bytes, const std::string& path);
    void reportUnrecognized(uint64_t bytes, const std::string& path);
    void reportPartial(uint64_t parsedBytes, uint64_t frameBytes, const std::string& path);

    void setDumpDirectory(const std::string& directory);
    std::string dumpDirectory() const;
    void setMaxDumpBytes(uint64_t bytes) {
        std::lock_guard<std::mutex> guard(dumpLock_);
        maxDumpBytes_ = bytes;
    }

  private:
    // Deletes the oldest dump files until `incoming` more bytes fit below the bound; counts them as written.
    // Under dumpLock_.
    void makeRoom(const std::string& directory, uint64_t incoming);

    logging::LoggingFile& log_;
    logging::Logging eventLog_;
    mutable std::mutex directoryLock_;
    std::string dumpDirectory_;
    std::mutex dumpLock_;                           // never held with directoryLock_
    uint64_t maxDumpBytes_ = kDefaultMaxDumpBytes;  // under dumpLock_, like the two below
    std::string scannedDirectory_;
    uint64_t knownBytes_ = 0;  // dump bytes in scannedDirectory_ as last listed, plus what was written since
};

}  // namespace dorvane::velmora::collector
