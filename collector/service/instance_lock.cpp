/*
 * Lets only one collector run per home folder. takeInstanceLock creates the home folder, opens the
 * lock file in it and tries a non-blocking exclusive flock. On success it writes its process id
 * into the file and keeps the descriptor open, so the lock lasts until exit. When another holder
 * has the lock it reports HeldByOther with the id read from the file; any other failure fills
 * `error`.
 */
#include "collector/service/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/win32/environment.h"

namespace dorvane::daemon {
namespace {

constexpr const char* kLockFileName = "vl_collector_svc.lock";

// Gives 0 when the file is empty or unreadable; strtol stops at the line feed, so "4321\n" gives
// 4321, and text that is not a number gives 0.
pid_t readHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return 0;
    return static_cast<pid_t>(std::strtol(text, nullptr, 10));
}

}  // namespace

InstanceLock takeInstanceLock() {
    InstanceLock lock;
    lock.home = win32::velmoraHome();
    while (lock.home.size() > 1 && lock.home.back() == '/') lock.home.pop_back();
    // Trailing slashes are stripped first, so a home of "/opt/v/" gives
    // "/opt/v/vl_collector_svc.lock"; a lone "/" is kept.
    lock.path = lock.home + "/" + kLockFileName;

    std::error_code made;
    // create_directories reports no error when the folder already exists.
    std::filesystem::create_directories(lock.home, made);
    if (made) {
        lock.error = made.message();
        return lock;
    }
    const int fd = ::open(lock.path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        lock.error = std::strerror(errno);
        return lock;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // EWOULDBLOCK means another open file description holds the lock; since flock locks end
        // with the holding process, a collector that crashed leaves no lock behind, only the file.
        if (error == EWOULDBLOCK) {
            lock.status = InstanceLock::Status::HeldByOther;
            lock.holder = readHolder(fd);
        } else {
            lock.error = std::strerror(error);
        }
        ::close(fd);
        return lock;
    }
    // Held from here until the process ends: the descriptor stays open on purpose.
    const std::string id = std::to_string(::getpid()) + "\n";
    // Truncating first keeps a shorter id from leaving the tail of a longer earlier one in the
    // file.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
        // The lock holds all the same; only a second collector's message lacks the process id.
    }
    lock.status = InstanceLock::Status::Taken;
    return lock;
}

}  // namespace dorvane::daemon
