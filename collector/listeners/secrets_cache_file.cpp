/*
 * Keeps the shared-secrets cache on disk as one protected blob. composeSecretsText escapes each
 * uuid and secret into "uuid:secret" lines and parseSecretsText splits such lines back into the
 * map. loadSecretsFile reads the whole file, unprotects it and parses it. saveSecretsFile protects
 * the composed text and puts it in place through a synced temporary file and a rename. Every
 * plain-text work copy is wiped once it has been used.
 */
#include "collector/listeners/secrets_cache_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "collector/listeners/private_folder.h"
#include "common/data_protection.h"
#include "common/string_helpers.h"

namespace dorvane::velmora::collector {
namespace {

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
        // A backslash followed by any other byte, or one at the end of the line, falls through and
        // is kept as a plain byte, so older files without escapes read unchanged.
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
        // Only an unescaped colon ends a field; empty fields are dropped, so "::a" gives just
        // ["a"] and a line "uuid:" gives one field.
        if (c == ':') {
            if (!field.empty()) fields.push_back(std::move(field));
            field.clear();
            continue;
        }
        field += c;
    }
    if (!field.empty()) fields.push_back(std::move(field));
    return fields;
}

// Loops because write may take fewer bytes than asked; EINTR retries, and any other error answers
// false with errno left for the caller.
bool writeAll(int fd, const uint8_t* data, size_t size) {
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

}  // namespace

std::string composeSecretsText(const SharedSecrets& secrets) {
    std::string text;
    for (const auto& [uuid, secret] : secrets) {
        // Entries with an empty secret are not written, so they are absent after the next load.
        if (secret.empty()) continue;
        appendEscaped(text, uuid);
        text += ':';
        appendEscaped(text, secret);
        text += '\n';
    }
    return text;
}

size_t parseSecretsText(const std::string& text, SharedSecrets& secrets) {
    size_t lines = 0;
    size_t start = 0;
    // Stepping to end + 1 covers both a line feed and the text's end, so a last line without a
    // line feed is still parsed; empty lines are neither parsed nor counted.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            ++lines;
            std::string line = text.substr(start, end - start);
            std::vector<std::string> fields = splitLine(line);
            // Fields past the second are ignored, so "u1:s1:x" stores u1 → s1; a line with fewer
            // than two fields still counts but adds nothing, and a later line with the same uuid
            // overwrites an earlier one.
            if (fields.size() >= 2) secrets[fields[0]] = fields[1];
            for (auto& field : fields) wipeString(field);
            wipeString(line);
        }
        start = end + 1;
    }
    return lines;
}

SecretsLoadResult loadSecretsFile(const std::string& path, SharedSecrets& secrets, size_t& lines) {
    lines = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Any open failure counts as Missing, whatever errno says.
    if (fd < 0) return SecretsLoadResult::Missing;
    std::vector<uint8_t> blob;
    uint8_t buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read error other than EINTR ends the loop like end of file, and what was read so far
        // is handed to the unprotect step.
        if (n <= 0) break;
        blob.insert(blob.end(), buffer, buffer + n);
    }
    ::close(fd);
    crypto::UnprotectDataResult result = crypto::unprotectDataResult(blob.data(), blob.size());
    // On failure `secrets` is untouched and `lines` stays 0.
    if (!result.success) {
        wipeString(result.text);
        return SecretsLoadResult::Damaged;
    }
    lines = parseSecretsText(result.text, secrets);
    wipeString(result.text);
    return SecretsLoadResult::Loaded;
}

bool saveSecretsFile(const std::string& path, const SharedSecrets& secrets, int& error) {
    error = 0;
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    if (!makePrivateFolder(folder)) {
        // makePrivateFolder can fail without setting errno, and ENOENT is reported then.
        error = errno ? errno : ENOENT;
        return false;
    }
    std::string text = composeSecretsText(secrets);
    std::vector<uint8_t> blob = crypto::protectDataToBytes(text);
    wipeString(text);
    // An empty blob is taken as a failed protection.
    if (blob.empty()) {
        error = EIO;
        return false;
    }
    std::string temporary = path + ".XXXXXX";
    // The temporary sits beside the cache so the rename stays within one filesystem; mkostemp
    // fills in the X characters with a unique suffix and creates the file exclusively.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600
    bool ok = fd >= 0;
    // The fsync comes before the rename so the cache name never points at contents that have not
    // reached the disk.
    if (ok) ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, blob.data(), blob.size()) && ::fsync(fd) == 0;
    if (!ok) error = errno ? errno : EIO;
    // A close failure only counts when nothing failed before, so `error` keeps the first failure.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        // The temporary file exists only when mkostemp succeeded, and only then is it removed.
        if (fd >= 0) ::unlink(temporary.c_str());
        return false;
    }
    // The rename itself reaches the disk with the folder.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

}  // namespace dorvane::velmora::collector
