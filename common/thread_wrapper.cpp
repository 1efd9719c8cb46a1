#include "common/thread_wrapper.h"

#include <mutex>
#include <vector>

#include "common/debug_names.h"
#include "common/logging_file.h"

namespace dorvane {

namespace {

constexpr uint32_t kStopPollMilliseconds = 250;

using Names = logging::DebugNames<"dorvane::ThreadWrapper">;

// Objects whose body would not stop when they were deleted. They stay here, alive and reachable, until the
// process exits; nothing ever frees them, so their threads never run on freed memory.
void keepUntilExit(ThreadWrapper* object) {
    static std::mutex* lock = new std::mutex;
    static auto* kept = new std::vector<ThreadWrapper*>;
    std::lock_guard<std::mutex> guard(*lock);
    kept->push_back(object);
}

void logToProcessLog(std::string_view function, const char* message, uint32_t number) {
    if (logging::LoggingFile* log = logging::LoggingFile::current()) {
        log->logNumber(logging::kLogError, function, message, static_cast<int32_t>(number));
    }
}

}  // namespace

ThreadWrapper::ThreadWrapper() : stopEvent_(win32::CreateEventA(nullptr, false, false, nullptr)) {}

ThreadWrapper::~ThreadWrapper() {
    // Heap objects reach this only when their body has ended (see operator delete). Others may still run.
    if (running_ && threadId_ != win32::GetCurrentThreadId()) {
        if (!stop()) {
            logToProcessLog(Names::of<"~ThreadWrapper">,
                            "Thread still running at destruction, waiting for it to end", threadId_);
            win32::WaitForSingleObject(thread_, win32::INFINITE);
        }
    }
    if (thread_ != nullptr) win32::CloseHandle(thread_);
    win32::CloseHandle(stopEvent_);
}

void ThreadWrapper::operator delete(ThreadWrapper* object, std::destroying_delete_t) {
    if (!object->stopUnlessGivenUp() || !object->stopHelpers()) {
        keepUntilExit(object);
        return;
    }
    void* storage = dynamic_cast<void*>(object);  // the start of the allocation, before the object goes
    object->~ThreadWrapper();
    ::operator delete(storage);
}

bool ThreadWrapper::start() {
    if (running_.exchange(true)) return true;  // set before the thread exists: a second start is refused
    if (thread_ != nullptr) {
        win32::CloseHandle(thread_);
        thread_ = nullptr;
    }
    stopRequested_ = false;
    win32::ResetEvent(stopEvent_);
    thread_ = win32::_beginthreadex(nullptr, 0, &ThreadWrapper::threadProc, this, 0, nullptr);
    if (thread_ == nullptr) {
        const uint32_t error = win32::GetLastError();
        running_ = false;
        logToProcessLog(Names::of<"start">, "Unable to start thread, error", error);
        return false;
    }
    return true;
}

unsigned ThreadWrapper::threadProc(void* raw) {
    auto* self = static_cast<ThreadWrapper*>(raw);
    self->threadId_ = win32::GetCurrentThreadId();
    self->running_ = true;
    self->doWork();
    // The last touch of the object: its owner may free it as soon as it sees the flag fall.
    self->running_ = false;
    return 0;
}

void ThreadWrapper::requestStop() {
    if (!running_) return;
    stopRequested_ = true;
    win32::SetEvent(stopEvent_);
    onStopRequested();
}

bool ThreadWrapper::stop() {
    if (!running_) return true;
    requestStop();
    if (threadId_ == win32::GetCurrentThreadId()) return false;  // the body cannot wait for itself

    // Whole seconds: the limit is met after between 10 and 11 seconds. The body is given one poll period
    // before the first look.
    const int64_t deadline = win32::time64() + timeoutSeconds_;
    win32::Sleep(kStopPollMilliseconds);
    win32::waitUntil([this] { return !running_.load(); }, deadline, kStopPollMilliseconds);
    if (running_) {
        // Never killed: the flag stays set so that a late body still ends when it next looks.
        logToProcessLog(Names::of<"stop">,
                        "Thread did not stop within its time limit and is left running, thread id",
                        threadId_);
        return false;
    }
    if (thread_ != nullptr) {
        win32::CloseHandle(thread_);
        thread_ = nullptr;
    }
    stopRequested_ = false;
    return true;
}

}  // namespace dorvane
