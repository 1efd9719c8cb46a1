/*
 * Reads and writes the agent secrets file in two forms. The first is a single protected blob of
 * "uuid:secret" lines, the form saveSecretsFile writes. The second opens with kLogMagicLine,
 * followed by one base64 line per protected batch of change lines ("+" put, "-" erase, "!" clear);
 * the secrets_file helpers build those lines. loadSecretsFile reads the file whole and replays its
 * records in order into a map. When a record cannot be read, it replays the ".previous" generation
 * first, then lays this file's readable records on top. Plain copies of secrets are wiped once
 * they have been used.
 */
#include "collector/listeners/agent_secrets_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "collector/listeners/private_folder.h"
#include "common/data_protection.h"
#include "common/string_helpers.h"

namespace dorvane::velmora::collector {
namespace {

// Escapes backslash, colon and line feed so that a field can hold them: "a:b" becomes "a\:b".
void appendEscaped(std::string& out, const std::string& field) {
    for (const char c : field) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case ':':
                out += "\\:";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
}

// Splits one line at the colons that no backslash escapes, undoing the escapes; empty fields are dropped.
std::vector<std::string> splitLine(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        // A backslash before any other character, or at the end of the line, is kept as it is.
        // "u\:1::s" splits into "u:1" and "s".
        if (c == '\\' && i + 1 < line.size()) {
            const char next = line[i + 1];
            if (next == '\\' || next == ':') {
                field += next;
                ++i;
                continue;
            }
            if (next == 'n') {
                field += '\n';
                ++i;
                continue;
            }
        }
        if (c == ':') {
            // A moved-from string is valid but unspecified, so it is cleared before reuse.
            if (!field.empty()) fields.push_back(std::move(field));
            field.clear();
            continue;
        }
        field += c;
    }
    if (!field.empty()) fields.push_back(std::move(field));
    return fields;
}

// The whole file; false with errno set when it cannot be read.
bool readWhole(const std::string& path, std::string& bytes) {
    // Appends to `bytes`, reading in 64 KiB blocks and retrying reads interrupted by a signal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close may change errno, so the read's errno is saved and restored for the caller.
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) break;
        bytes.append(buffer, size_t(n));
    }
    ::close(fd);
    return true;
}

// Calls visit(line, ended) for every non-empty line of `text` from `start` (ended: a line feed closes it);
// answers the number of lines.
template <typename Visit>
size_t forEachLine(const std::string& text, size_t start, Visit&& visit) {
    // Empty lines are neither visited nor counted: "a\n\nb" visits two lines, the second with
    // ended false.
    size_t lines = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        const bool ended = end != std::string::npos;
        if (!ended) end = text.size();
        if (end > start) {
            ++lines;
            visit(start, end, ended);
        }
        start = end + 1;
    }
    return lines;
}

// The entry "uuid:secret\n", escaped.
std::string entryLine(const std::string& uuid, const std::string& secret) {
    std::string line;
    appendEscaped(line, uuid);
    line += ':';
    appendEscaped(line, secret);
    line += '\n';
    return line;
}

}  // namespace

namespace secrets_file {

// Loops over partial writes and retries on EINTR; on failure it returns false, leaving errno from
// the failed write.
bool writeAllBytes(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// "dir/sub/file" gives "dir/sub", and a path without a slash gives ".".
std::string folderOfPath(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// An fsync on the folder makes a rename inside it durable; a folder that cannot be opened is
// skipped silently.
void syncFolderOf(const std::string& folder) {
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

// The first character of each line is its kind. "!" wipes and clears every entry, "+uuid:secret"
// puts one (a later put of the same uuid wins), and "-uuid" erases one. Lines of any other kind
// are counted in `skipped` when it is given. The answer counts every non-empty line, skipped ones
// included.
size_t applyChangeLines(const std::string& text, SharedSecrets& secrets, size_t* skipped) {
    return forEachLine(text, 0, [&](size_t start, size_t end, bool) {
        std::string line = text.substr(start + 1, end - start - 1);
        const char kind = text[start];
        if (kind == '!') {
            for (auto& entry : secrets) wipeString(entry.second);
            secrets.clear();
        } else if (kind == '+' || kind == '-') {
            std::vector<std::string> fields = splitLine(line);
            // A put with fewer than two fields, or an erase with none, changes nothing.
            if (kind == '+' && fields.size() >= 2) {
                std::string& slot = secrets[fields[0]];
                wipeString(slot);
                slot = fields[1];
            } else if (kind == '-' && !fields.empty()) {
                if (const auto it = secrets.find(fields[0]); it != secrets.end()) {
                    wipeString(it->second);
                    secrets.erase(it);
                }
            }
            for (auto& field : fields) wipeString(field);
        } else if (skipped != nullptr) {
            ++*skipped;
        }
        wipeString(line);
    });
}

// The escaped entry's own copy is wiped once the line is built.
std::string putChangeLine(const std::string& uuid, const std::string& secret) {
    std::string entry = entryLine(uuid, secret);
    std::string line = "+" + entry;
    wipeString(entry);
    return line;
}

// Protects one batch of change lines and returns it base64-encoded with a line feed, one record of
// the change-log form. Returns an empty string when protection fails.
std::string protectedRecordLine(const std::string& changes) {
    const std::vector<uint8_t> blob = crypto::protectDataToBytes(changes);
    if (blob.empty()) return {};
    const QByteArray encoded =
        QByteArray::fromRawData(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()))
            .toBase64();
    return std::string(encoded.constData(), size_t(encoded.size())) + "\n";
}

// Carries only the escaped uuid, with no secret.
std::string eraseChangeLine(const std::string& uuid) {
    std::string line = "-";
    appendEscaped(line, uuid);
    line += '\n';
    return line;
}

}  // namespace secrets_file

using namespace secrets_file;

namespace {

// Reads a file of either format into `secrets`: lines read, records that could not be read (the whole file
// counts as one when it is of the earlier format and does not unprotect), lines of a kind no longer kept.
void readCache(const std::string& bytes, SharedSecrets& secrets, size_t& lines, size_t& unreadable,
               size_t& skipped, bool& earlierFormat) {
    // A file that does not open with the marker line is read as the single-blob form. It counts as
    // one unreadable record when it cannot be unprotected.
    const std::string magic = kLogMagicLine;
    if (bytes.compare(0, magic.size(), magic) != 0) {
        earlierFormat = true;
        crypto::UnprotectDataResult result =
            crypto::unprotectDataResult(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        if (result.success) {
            lines += parseSecretsText(result.text, secrets);
        } else {
            ++unreadable;
        }
        wipeString(result.text);
        return;
    }
    // Each line after the marker is one record. A last line with no line feed, or one that is not
    // valid base64, counts as unreadable and is never unprotected; the other lines are still
    // applied.
    forEachLine(bytes, magic.size(), [&](size_t start, size_t end, bool whole) {
        const auto decoded =
            QByteArray::fromBase64Encoding(QByteArray(bytes.data() + start, qsizetype(end - start)),
                                           QByteArray::AbortOnBase64DecodingErrors);
        crypto::UnprotectDataResult result;
        if (whole && decoded)
            result =
                crypto::unprotectDataResult(reinterpret_cast<const uint8_t*>(decoded.decoded.constData()),
                                            size_t(decoded.decoded.size()));
        if (result.success) {
            lines += applyChangeLines(result.text, secrets, &skipped);
        } else {
            ++unreadable;
        }
        wipeString(result.text);
    });
}

}  // namespace

// Writes the plain, unescaped form that parseSecretsText reads, leaving out entries with an empty
// secret.
std::string composeSecretsText(const SharedSecrets& secrets) {
    std::string text;
    for (const auto& [uuid, secret] : secrets) {
        if (secret.empty()) continue;
        text += uuid;
        text += ':';
        text += secret;
        text += '\n';
    }
    return text;
}

// Each non-empty line is one entry: the first two fields are used, any further ones are ignored,
// and a later line for the same uuid replaces an earlier one.
size_t parseSecretsText(const std::string& text, SharedSecrets& secrets) {
    return forEachLine(text, 0, [&](size_t start, size_t end, bool) {
        std::string line = text.substr(start, end - start);
        std::vector<std::string> fields = splitString(line, ":");
        // This program's first versions wrote the fields escaped: a secret of an agent has 64 characters,
        // which an escaped one has only once its escapes are undone.
        if (fields.size() < 2 || fields[1].size() != kAgentSecretLength) {
            std::vector<std::string> escaped = splitLine(line);
            // When the escaped split does not give a secret of that length either, the plain split
            // is kept.
            if (escaped.size() >= 2 && escaped[1].size() == kAgentSecretLength) std::swap(fields, escaped);
            for (auto& field : escaped) wipeString(field);
        }
        if (fields.size() >= 2) {
            std::string& slot = secrets[fields[0]];
            wipeString(slot);
            slot = fields[1];
        }
        for (auto& field : fields) wipeString(field);
        wipeString(line);
    });
}

// Merges into `secrets` without clearing it. A missing file reports whether ".previous" exists.
// Any other open error gives Unopenable with errno. A fully readable file gives Loaded, and a file
// with any unreadable record gives Damaged.
SecretsLoadReport loadSecretsFile(const std::string& path, SharedSecrets& secrets) {
    SecretsLoadReport report;
    const std::string previous = path + ".previous";
    std::string bytes;
    if (!readWhole(path, bytes)) {
        if (errno != ENOENT) {
            report.result = SecretsLoadResult::Unopenable;
            report.error = errno;
            return report;
        }
        // No file, no secret: an operator who removes it makes every agent unknown. An earlier generation
        // left beside it is not the file (a generation goes into place before its copy), and is not read.
        struct stat info {};
        report.previousLeftUnread = ::stat(previous.c_str(), &info) == 0;
        return report;
    }
    SharedSecrets current;
    size_t skipped = 0;
    readCache(bytes, current, report.lines, report.unreadable, skipped, report.earlierFormat);
    // Records wait in `current` until the whole file proves readable, so a damaged first reading
    // adds nothing. Obsolete kinds are reported only here.
    if (report.unreadable == 0) {
        report.obsoleteLines = skipped > 0;
        report.filesRead.push_back(path);
        for (auto& [uuid, secret] : current) {
            std::string& slot = secrets[uuid];
            wipeString(slot);
            slot = std::move(secret);
        }
        wipeString(bytes);
        report.result = SecretsLoadResult::Loaded;
        return report;
    }
    // Damaged: the last good generation, then what can still be read of this one on top of it.
    for (auto& entry : current) wipeString(entry.second);
    current.clear();
    std::string older;
    // An unreadable ".previous" is skipped, and the damaged file's readable records are applied on
    // their own.
    if (readWhole(previous, older)) {
        size_t lines = 0;
        size_t unreadable = 0;
        bool earlier = false;
        readCache(older, current, lines, unreadable, skipped, earlier);
        wipeString(older);
        report.fromPrevious = true;
        report.filesRead.push_back(previous);
    }
    size_t lines = 0;
    size_t unreadable = 0;
    bool earlier = false;
    // Read a second time so this file's records replay after the older generation's, newest last.
    readCache(bytes, current, lines, unreadable, skipped, earlier);
    wipeString(bytes);
    report.filesRead.push_back(path);
    for (auto& [uuid, secret] : current) {
        std::string& slot = secrets[uuid];
        wipeString(slot);
        slot = std::move(secret);
    }
    const std::string damaged = path + ".damaged";
    // damagedCopy is set only when the rename succeeded.
    if (::rename(path.c_str(), damaged.c_str()) == 0) report.damagedCopy = damaged;
    report.result = SecretsLoadResult::Damaged;
    return report;
}

// Writes the whole map as one protected blob. The private folder is made first, the plain text is
// wiped once protected, and a failure to protect returns EIO.
bool saveSecretsFile(const std::string& path, const SharedSecrets& secrets, int& error) {
    error = 0;
    const std::string folder = folderOfPath(path);
    if (!makePrivateFolder(folder)) {
        error = errno ? errno : ENOENT;
        return false;
    }
    std::string text = composeSecretsText(secrets);
    std::vector<uint8_t> blob = crypto::protectDataToBytes(text);
    wipeString(text);
    if (blob.empty()) {
        error = EIO;
        return false;
    }
    // The temporary sits in the same folder so the rename below replaces `path` in one step;
    // mkostemp fills in the six X.
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600
    bool ok = fd >= 0;
    // fsync runs before the rename, so the name never points at contents that are not yet on disk.
    if (ok) ok = ::fchmod(fd, 0600) == 0 && writeAllBytes(fd, blob.data(), blob.size()) && ::fsync(fd) == 0;
    if (!ok) error = errno ? errno : EIO;
    // A failed close counts as a failure only when nothing failed before it.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        // Only a temporary that was created is unlinked; on any failure `path` keeps its earlier
        // contents.
        if (fd >= 0) ::unlink(temporary.c_str());
        return false;
    }
    syncFolderOf(folder);  // the rename itself reaches the disk with the folder
    return true;
}

}  // namespace dorvane::velmora::collector
