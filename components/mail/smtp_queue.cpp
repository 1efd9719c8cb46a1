#include "components/mail/smtp_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "components/mail/mail_events.h"
#include "components/mail/smtp_client.h"
#include "components/runtime/result_codes.h"
#include "platform/win32/clock.h"
#include "platform/win32/errors.h"

namespace dorvane::components {
namespace {

constexpr int32_t kQueueFileError = 302;
constexpr int32_t kQueueNames = 26;  // the digit 0, then the letters a to y

bool isQueuedName(const char* name) {
    const size_t n = std::strlen(name);
    const size_t suffix = std::strlen(kQueuedExtension) + 1;
    return n >= suffix && name[n - suffix] == '.' &&
           std::strcmp(name + n - suffix + 1, kQueuedExtension) == 0;
}

int byName(const dirent** a, const dirent** b) { return std::strcmp((*a)->d_name, (*b)->d_name); }

// The "*.queued" entries of a folder in name order (what scandir found; freed with the object).
class QueueListing {
  public:
    ~QueueListing() {
        for (int i = 0; i < count_; ++i) std::free(entries_[i]);
        std::free(entries_);
    }
    // 0, or 302 with the error text set on `owner`.
    int32_t read(const char* folder, ComponentBase& owner) noexcept {
        count_ = ::scandir(
            folder, &entries_, [](const dirent* e) { return int(keep(e)); }, byName);
        if (count_ >= 0) return kOk;
        const int err = errno;
        count_ = 0;
        if (err == ENOENT || err == ENOTDIR) {
            owner.setErrorText("Can't open queue folder");
        } else {
            owner.setErrorTextWithCode("Can't open queue file [", win32::errnoToWin32(err), "].");
        }
        return kQueueFileError;
    }
    int32_t count() const noexcept { return count_; }
    const char* name(int32_t i) const noexcept { return entries_[i]->d_name; }

  private:
    // Files only: a folder that happens to carry the extension is no queue file.
    static bool keep(const dirent* e) { return e->d_type != DT_DIR && isQueuedName(e->d_name); }

    dirent** entries_ = nullptr;
    int count_ = 0;
};

// The state names of one queue file: base is its path up to and including the "." of its extension.
struct QueueFileNames {
    StringBuffer base, sending, done;

    int32_t set(const char* path) noexcept {
        int32_t code = base.assignString(path);
        const int32_t dot = base.lastIndexOfChar('.', base.length() - 1);
        const int32_t slash = base.lastIndexOfChar('/', base.length() - 1);
        if (code == kOk) code = dot > slash ? base.setLength(dot + 1) : base.appendString(".");
        if (code == kOk) code = sending.copyFrom(base);
        if (code == kOk) code = sending.appendString("sending");
        return code;
    }
    const char* with(const char* extension) noexcept {
        if (done.copyFrom(base) != kOk || done.appendString(extension) != kOk) return nullptr;
        return done.data();
    }
};

}  // namespace

// --- Names and files -------------------------------------------------------------------------------------

int32_t queueFolderText(const char* folder, StringBuffer& out) noexcept {
    int32_t code = out.assignString(folder);
    while (code == kOk && (out.endsWith("/") || out.endsWith("\\"))) code = out.chop();
    if (code == kOk) code = out.appendString("/");
    return code;
}

int32_t queueFileName(const StringBuffer& folder, uint32_t identity, uint32_t tick, char letter,
                      StringBuffer& out) noexcept {
    char name[64];
    const int n = std::snprintf(name, sizeof name, "%ul_%ul%c.%s", identity, tick, letter, kQueuedExtension);
    int32_t code = out.copyFrom(folder);
    if (code == kOk) code = out.append(name, n);
    return code;
}

int32_t createQueueFile(const char* name, FileHandle& file) noexcept {
    // The file holds a whole transaction that a replay sends as commands: only its owner may read or change
    // it, from its first byte on. The handle is opened on this very file through its descriptor, so no file
    // put under the name in between can take its place.
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return kFileOpenWriteFailed;
    char self[48];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    const int32_t code = file.openWrite(self);
    ::close(fd);
    if (code != kOk) {
        ::unlink(name);
        return kFileOpenWriteFailed;
    }
    return kOk;
}

// --- The line reader ---------------------------------------------------------------------------------------

int32_t QueueLineReader::start(FileHandle& file) noexcept {
    file_ = &file;
    start_ = end_ = 0;
    pairEnd_ = 0;
    const int64_t size = file.size();
    const int64_t at = file.seek(0, win32::FILE_CURRENT);
    if (size < 0 || at < 0) return kFileReadFailed;
    left_ = size - at;
    return kOk;
}

int32_t QueueLineReader::refill() noexcept {
    if (start_ > 0) {
        std::memmove(buffer_, buffer_ + start_, size_t(end_ - start_));
        end_ -= start_;
        start_ = 0;
    }
    const int32_t n = int32_t(std::min<int64_t>(kBufferSize - end_, left_));
    if (n <= 0) return 0;
    if (file_->read(buffer_ + end_, n) != kOk) return -1;
    end_ += n;
    left_ -= n;
    return n;
}

bool QueueLineReader::settlePair() noexcept {
    if (pairEnd_ == 0) return true;
    if (start_ == end_ && refill() < 0) return false;
    if (start_ < end_ && buffer_[start_] == pairEnd_) ++start_;
    pairEnd_ = 0;
    return true;
}

int32_t QueueLineReader::nextLine(const char** line, int32_t* length) noexcept {
    if (!settlePair()) return kFileReadFailed;
    for (;;) {
        for (int32_t i = start_; i < end_; ++i) {
            const char c = buffer_[i];
            if (c != '\r' && c != '\n') continue;
            const char other = c == '\r' ? '\n' : '\r';
            *line = buffer_ + start_;
            *length = i - start_;
            buffer_[i] = 0;
            start_ = i + 1;
            if (start_ < end_) {
                if (buffer_[start_] == other) ++start_;
            } else {
                pairEnd_ = other;  // its partner may be the next byte of the file
            }
            return kOk;
        }
        if (left_ == 0) {
            if (start_ == end_) return kEnd;
            *line = buffer_ + start_;  // the last line of a file that does not end with a line end
            *length = end_ - start_;
            buffer_[end_] = 0;
            start_ = end_;
            return kOk;
        }
        if (start_ == 0 && end_ == kBufferSize) return kFileReadFailed;  // a line longer than any command
        if (refill() < 0) return kFileReadFailed;
    }
}

int32_t QueueLineReader::nextBlock(const char** data, int32_t* length) noexcept {
    if (!settlePair()) return kFileReadFailed;
    *length = 0;
    if (start_ == end_) {
        start_ = end_ = 0;
        if (refill() < 0) return kFileReadFailed;
    }
    *data = buffer_ + start_;
    *length = end_ - start_;
    start_ = end_ = 0;
    return kOk;
}

// --- The session's part ----------------------------------------------------------------------------------

int32_t SmtpClient::queueMessage(const char* folder, StringBuffer& path) noexcept {
    clearError();
    path.clear();
    if (busy_ != 0) {
        // The transaction writer shares the data-phase state of a send under way.
        setErrorText(kBusyText);
        setLastErrorCode(kBusy);
        return kBusy;
    }
    // An Interrupt that came before (every send ends with one) belongs to no part of this queue. While the
    // file is written, the session's command line and data state are the writer's: an operation started from
    // one of its Trace events would write into them, so it is refused as during a send.
    interruptFlag_ = false;
    busy_ = kSend;
    StringBuffer dir, name;
    int32_t code = queueFolderText(folder, dir);
    FileHandle file;
    const uint32_t tick = win32::GetTickCount();
    bool created = false;
    for (int32_t i = 0; code == kOk && !created && i < kQueueNames; ++i) {
        code = queueFileName(dir, identity_, tick, i == 0 ? '0' : char('a' + i - 1), name);
        if (code == kOk) created = createQueueFile(name.data(), file) == kOk;
    }
    if (code == kOk && !created) {
        setErrorText("Can't open queue file [].");
        code = kQueueFileError;
    }
    if (code == kOk) {
        code = sendMessage("MAIL", &file);
        file.close();
        if (code != kOk) ::unlink(name.data());
    }
    if (code == kOk) code = path.copyFrom(name);
    busy_ = 0;
    if (code != kOk) setLastErrorCode(code);
    return code;
}

int32_t SmtpClient::processQueue(const char* folder) noexcept {
    clearError();
    StringBuffer dir;
    QueueListing listing;
    int32_t code = queueFolderText(folder, dir);
    if (code == kOk) code = listing.read(dir.data(), *this);
    if (code != kOk || listing.count() == 0) {
        if (code != kOk) setLastErrorCode(code);
        return code;
    }
    code = runOperation(kConnect);
    StringBuffer text, path;
    for (int32_t i = 0; code == kOk && i < listing.count(); ++i) {
        code = text.assignString("Processing queued message file: ");
        if (code == kOk) code = text.appendString(listing.name(i));
        if (code == kOk) fireTrace(mail_events::kTraceInfo, text.data());
        if (code == kOk) code = path.copyFrom(dir);
        if (code == kOk) code = path.appendString(listing.name(i));
        if (code == kOk) code = sendQueuedFile(path.data());
    }
    // The disconnect runs in every case; the first failure and its text are what the caller gets.
    if (text.assignString(lastErrorText()) != kOk) text.clear();
    runOperation(kDisconnect);
    if (code == kInterrupted && !text.equals("Timeout.")) text.assignString("Interrupted.");
    setErrorText(text.data());
    setLastErrorCode(code);
    return code;
}

int32_t SmtpClient::sendQueuedFile(const char* path) noexcept {
    clearError();
    startDeadline();  // every file has the whole timeout, as an operation would
    QueueFileNames names;
    FileHandle file;
    QueueLineReader reader;
    bool renamed = false;
    bool inData = false;
    int32_t code = names.set(path);
    if (code == kOk) code = sendCommand("RSET", nullptr);
    if (code == kOk) {
        const uint32_t error = moveFile(path, names.sending.data());
        if (error != 0) code = int32_t(error);
        renamed = error == 0;
    }
    if (code == kOk) code = file.openRead(names.sending.data());
    if (code == kOk) code = reader.start(file);

    // The command lines, each with its reply, up to and including "DATA".
    while (code == kOk) {
        const char* line = nullptr;
        int32_t length = 0;
        code = reader.nextLine(&line, &length);
        if (code == QueueLineReader::kEnd) {
            code = kOk;
            break;
        }
        if (code != kOk) break;
        if (std::memchr(line, 0, size_t(length)) != nullptr) {
            // The line would be cut at its NUL and its rest lost or taken for something else.
            setErrorText("SMTP protocol error. Invalid character in command line.");
            code = kSmtpProtocolError;
            break;
        }
        code = sendCommand(line, nullptr);
        if (code == kOk && length == 4 && std::memcmp(line, "DATA", 4) == 0) break;
    }

    // The rest of the file as it stands (its dots are doubled already), then the reply to its final ".".
    if (code == kOk) {
        inData = true;
        dataPending_.clear();
        for (;;) {
            const char* block = nullptr;
            int32_t length = 0;
            code = reader.nextBlock(&block, &length);
            if (code != kOk || length == 0) break;
            if ((code = sendRaw(block, length, nullptr)) != kOk) break;
        }
        if (code == kOk && interruptFlag_) code = kInterrupted;
        if (code == kOk) {
            code = dataPending_.isEmpty() ? waitForReply()
                                          : sendAndWaitReply(dataPending_.data(), dataPending_.length());
        }
        dataPending_.clear();
        if (code == kOk) code = readReply();
    }
    file.close();

    if (code == kOk) {
        fireTrace(mail_events::kTraceInfo, "Queued message succesfully sent.");
        if (keepQueue_) {
            if (const char* sent = names.with("sent")) moveFile(names.sending.data(), sent);
            fireTrace(mail_events::kTraceInfo, "Queue file extension changed to .sent");
        } else {
            ::unlink(names.sending.data());
            fireTrace(mail_events::kTraceInfo, "Queue file deleted.");
        }
        return kOk;
    }
    // Whatever came next on this connection would become part of a message whose data has begun.
    if (inData) close(0);
    // Only a file this replay renamed is marked: a failure before that leaves it queued, and whatever else
    // stands under its "sending" name is not touched.
    if (renamed)
        if (const char* failed = names.with("failed")) moveFile(names.sending.data(), failed);
    fireTrace(mail_events::kTraceInfo, "Error while sending queued file.");
    setLastErrorCode(code);
    return code;
}

}  // namespace dorvane::components
