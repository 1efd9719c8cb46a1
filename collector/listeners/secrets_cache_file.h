#pragma once
// The TLS listener's cache of shared secrets (agent uuid → secret) on disk: one data-protection blob of the
// text "uuid:secret\n" per entry with a non-empty secret, in ascending uuid order. A backslash, ":" and a
// line feed inside uuid or secret are written behind a backslash ("\\", "\:", "\n"), so every secret comes
// back as it was; the reader takes a file without escapes as before (a backslash before any other byte, or
// at the end, is kept as it stands). Empty fields between colons are skipped, and a later line with the same
// uuid wins.
//
// Saving never leaves a half-written cache: the blob goes to a new 0600 file in the same folder, is synced
// and then renamed over the cache file (the folder is made 0700 when missing). A failed save leaves the old
// file whole. Every work copy of the text is wiped.

#include <cstddef>
#include <map>
#include <string>

namespace dorvane::velmora::collector {

using SharedSecrets = std::map<std::string, std::string>;

// The cache text of `secrets`.
std::string composeSecretsText(const SharedSecrets& secrets);
// Adds the entries of a cache text to `secrets`; answers the number of non-empty lines.
size_t parseSecretsText(const std::string& text, SharedSecrets& secrets);

enum class SecretsLoadResult { Loaded, Missing, Damaged };
// Loads the cache file at `path` into `secrets`; `lines` receives the number of lines read. Missing: the
// file does not open; Damaged: its contents do not unprotect (nothing is loaded).
SecretsLoadResult loadSecretsFile(const std::string& path, SharedSecrets& secrets, size_t& lines);
// Replaces the cache file at `path` with `secrets`. On failure: false, and `error` holds the errno.
bool saveSecretsFile(const std::string& path, const SharedSecrets& secrets, int& error);

}  // namespace dorvane::velmora::collector
