#pragma once
// The agents' secrets file (agent uuid → secret): its format, its loading, and the pieces the store
// (agent_secrets_store.h) writes with.
//
// The file is a log of records (SecretsStore): the line "VLSC2", then one line per record, each the base64
// of one data-protection blob of a text of changes: "+uuid:secret" (learnt), "-uuid" (forgotten), "!" (all
// forgotten), one per line. In "+" and "-" lines a backslash, ":" and a line feed inside uuid or secret are
// written behind a backslash ("\\", "\:", "\n"), so every secret comes back as it was. A record that does
// not decode or unprotect costs its own changes only. Learnt secrets are appended; now and then, and for
// every removal (erase, clear), the store writes the whole cache as a new generation (records of up to
// kEntriesPerRecord lines), so the file never grows with the number of learnt secrets, a save never rewrites
// the cache for one learnt secret, and a removal is never a record of its own that damage could lose. A new
// generation goes into place by a rename, with a copy of itself as "<file>.previous" (an older generation is
// removed first: it may hold secrets removed since). Files written by earlier versions may still hold "-" and
// "!" records; they load as before. Lines of any other kind (earlier versions wrote "x" lines, digests of
// secrets a reset took away) are skipped, and the file is written anew without them.
//
// The earlier format (one blob of the entry text, no "VLSC2" line) is read as it was written: one entry per
// line, "uuid:secret", split at every ":" that no backslash precedes, the first two fields taken (a
// backslash before a ":" is dropped, every other byte is kept as it is, so a secret holding "\\" or "\n"
// comes back byte for byte); empty lines and a line without a second field are skipped, runs of colons give
// no empty field, and a later line with the same uuid wins. A file of that format whose secrets this
// program's first versions wrote with the escapes above (a secret only then of the 64 characters every
// agent's secret has) is read with the escapes undone. Such a file is written anew in the log format.
//
// Loading: a missing file loads nothing: every agent is trusted anew at its first use (an operator removes
// the file to forget every secret; the earlier generation beside it is not read, and is replaced by the
// first generation written). A file with records that cannot be read, or that cannot be read at all, is
// Damaged: it is renamed to "<file>.damaged", the previous generation is loaded first and the readable
// records of the damaged file on top of it. So damage loses at most secrets learnt after the last
// generation (their agents are unknown again and trusted on their next first use); it never brings back one
// that a removal took away, as every removal is a generation of its own. The report names the files read.
//
// Files and folder are private (0600, folder 0700); every work copy of a secret is wiped.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace dorvane::velmora::collector {

using SharedSecrets = std::map<std::string, std::string>;

// The length of every agent's secret.
inline constexpr size_t kAgentSecretLength = 64;

// The entry text of `secrets` in the earlier format (no escapes; entries with an empty secret left out).
std::string composeSecretsText(const SharedSecrets& secrets);
// Adds the entries of an entry text of the earlier format to `secrets`; answers the number of non-empty
// lines.
size_t parseSecretsText(const std::string& text, SharedSecrets& secrets);

enum class SecretsLoadResult { Loaded, Missing, Unopenable, Damaged };
struct SecretsLoadReport {
    SecretsLoadResult result = SecretsLoadResult::Missing;
    size_t lines = 0;                    // entries and changes read
    size_t unreadable = 0;               // records that could not be read (Damaged)
    bool earlierFormat = false;          // the file was of the earlier format: write it anew
    bool fromPrevious = false;           // the previous generation was loaded (Damaged)
    bool previousLeftUnread = false;     // Missing, with an earlier generation beside it: write one anew
    bool obsoleteLines = false;          // lines of a kind no longer kept were skipped: write it anew
    std::vector<std::string> filesRead;  // in the order read
    std::string damagedCopy;             // where the damaged file now is; empty when it could not be moved
    int error = 0;                       // errno of Unopenable
};
// Loads the cache file at `path` into `secrets`, as described above.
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
// Applies change lines ("+", "-", "!") to `secrets`; answers the number of lines. Lines of another kind are
// skipped and counted in `skipped` when given.
size_t applyChangeLines(const std::string& text, SharedSecrets& secrets, size_t* skipped = nullptr);
// One record line: the base64 of the protected change text; empty when protection fails.
std::string protectedRecordLine(const std::string& changes);
// Writes all `size` bytes to `fd`; false with errno set.
bool writeAllBytes(int fd, const uint8_t* data, size_t size);
// The folder of `path` ("." for a bare name), and its sync, so that a rename in it reaches the disk.
std::string folderOfPath(const std::string& path);
void syncFolderOf(const std::string& folder);

}  // namespace secrets_file
}  // namespace dorvane::velmora::collector
