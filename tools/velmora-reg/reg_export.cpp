#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "tools/velmora-reg/reg_command.h"

// export: a key with everything below it, read as one consistent picture, into a .reg file written beside its
// target and renamed. The file is its owner's alone (0600 whatever the umask): settings may hold passwords
// ("SmtpPassword") in the clear.

namespace dorvane::velmora::regtool {
namespace {

void exportKey(HKEY key, const std::string& fullName, std::string& text) {
    text += formatKeyLine(fullName);
    for (const Value& v : listValues(key)) text += formatValueLine(v.name, v.type, v.data);
    text += "\n";
    for (const std::string& sub : listSubKeys(key)) {
        Key child;
        check(win32::RegOpenKeyExW(key, wide(sub).c_str(), 0, win32::KEY_READ, child.out()));
        exportKey(child.get(), fullName + "\\" + sub, text);
    }
}

}  // namespace

int exportCommand(const Options& o, std::istream& in, std::ostream& out, bool interactive) {
    KeyPath path = keyArgument(o, true);
    if (o.positional.size() < 2) throw ToolError{"No file name given."};
    expectPositional(o, 2);
    const std::string fileName = o.positional[1];
    Key key;
    check(openKey(path, win32::KEY_READ, o.view, key));
    std::string text = regFileHeader();
    {
        // One consistent picture of the key, also while another process writes.
        win32::RegistryTransaction snapshot(rootHandle(path.root));
        exportKey(key.get(), fullKeyName(path), text);
    }
    if (FILE* existing = std::fopen(fileName.c_str(), "rb")) {
        std::fclose(existing);
        if (!confirm("File " + fileName + " already exists. Overwrite?", o.force, interactive, in, out,
                     "/y")) {
            out << "The operation was cancelled by the user.\n";
            return 0;
        }
    }
    // Written beside the target and renamed, so a failure never leaves half a file.
    const std::string temp = fileName + ".tmp";
    {
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) throw ToolError{"Cannot write \"" + temp + "\": " + std::strerror(errno) + "."};
        bool ok = ::fchmod(fd, 0600) == 0;
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += size_t(n);
        }
        const std::string why = ok ? std::string() : std::strerror(errno);
        if (::close(fd) != 0 || !ok) {
            std::remove(temp.c_str());
            throw ToolError{"Cannot write \"" + temp + "\"" + (why.empty() ? "" : ": " + why) + "."};
        }
    }
    if (std::rename(temp.c_str(), fileName.c_str()) != 0) {
        std::string why = std::strerror(errno);
        std::remove(temp.c_str());
        throw ToolError{"Cannot write \"" + fileName + "\": " + why + "."};
    }
    out << "The operation completed successfully.\n";
    return 0;
}

}  // namespace dorvane::velmora::regtool
