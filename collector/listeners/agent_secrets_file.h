#pragma once
// The agents' secrets file (agent uuid → secret): its format, its loading, and the pieces the store
// (agent_secrets_store.h) writes with.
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

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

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

// What the store writes with: the file's pieces in the log format, and the file steps it shares with the
// save above.
namespace secrets_file {

// The first line of a file in the log format.
inline constexpr const char* kLogMagicLine = "VLSC2\n";
// The change lines of a learnt secret ("+uuid:secret\n") and of a forgotten agent ("-uuid\n"), escaped.
std::string putChangeLine(const std::string& uuid, const std::string& secret);
std::string eraseChangeLine(const std::string& uuid);
// Applies change lines ("+", "-", "!") to `secrets`; answers the number of lines.
size_t applyChangeLines(const std::string& text, SharedSecrets& secrets);
// One record line: the base64 of the protected change text; empty when protection fails.
std::string protectedRecordLine(const std::string& changes);
// Writes all `size` bytes to `fd`; false with errno set.
bool writeAllBytes(int fd, const uint8_t* data, size_t size);
// The folder of `path` ("." for a bare name), and its sync, so that a rename in it reaches the disk.
std::string folderOfPath(const std::string& path);
void syncFolderOf(const std::string& folder);

}  // namespace secrets_file
}  // namespace dorvane::velmora::collector
