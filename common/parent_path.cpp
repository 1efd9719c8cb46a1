#include "common/parent_path.h"

#include "platform/win32/errors.h"
#include "platform/win32/file.h"

namespace dorvane {

std::string parentPath(std::string_view path, std::string_view separator) {
    if (separator.empty()) separator = "/";
    size_t end = path.size();
    if (path.size() >= separator.size() && path.substr(path.size() - separator.size()) == separator) {
        end = path.size() - separator.size();
    }
    if (end == 0) return {};
    size_t found = path.rfind(separator, end - 1);
    if (found == std::string_view::npos) return {};
    return std::string(path.substr(0, found));
}

bool createParentDirectory(std::string_view path) {
    // The path comes expanded: a "%" left in it belongs to a folder's name, and a second expansion would
    // build another folder tree beside that folder.
    const std::string folder = parentPath(path);
    if (folder.empty()) return false;
    // Create each missing level from the top; levels that exist already are fine.
    bool ok = false;
    for (size_t pos = folder.find('/', 1);; pos = folder.find('/', pos + 1)) {
        const std::string level = pos == std::string::npos ? folder : folder.substr(0, pos);
        ok = win32::CreateDirectoryA(level.c_str(), nullptr) ||
             win32::GetLastError() == win32::ERROR_ALREADY_EXISTS;
        if (pos == std::string::npos) break;
    }
    if (!ok) return false;
    win32::WIN32_FILE_ATTRIBUTE_DATA data;
    return win32::GetFileAttributesExA(folder.c_str(), win32::GetFileExInfoStandard, &data) &&
           (data.dwFileAttributes & win32::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace dorvane
