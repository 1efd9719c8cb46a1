/*
 * Builds each Win32 exception's text when it is constructed. The general constructors first turn
 * the two service error codes into their own subclasses, then compose "<context> <system or
 * provider text>(0x<code>)" into message_, which what() returns. The service subclasses use the
 * NoServiceCheck constructor, because going through the check would make each one throw itself
 * again.
 */
#include "common/exceptions.h"

#include <QCoreApplication>
#include <QString>
#include <cstdio>
#include <cstring>

#include "platform/win32/errors.h"

namespace dorvane::windows_specific {

namespace {
constexpr uint32_t kTextBufferSize = 512;
// These flags ask the system for its own message text, leave any %-inserts in it unexpanded, and
// drop its line breaks so the text stays on one line.
constexpr uint32_t kFormatFlags = win32::FORMAT_MESSAGE_FROM_SYSTEM | win32::FORMAT_MESSAGE_IGNORE_INSERTS |
                                  win32::FORMAT_MESSAGE_MAX_WIDTH_MASK;
}  // namespace

ExceptionWin32Wrapper::ExceptionWin32Wrapper(uint32_t code) : ExceptionWin32Wrapper(std::string(), code) {}

ExceptionWin32Wrapper::ExceptionWin32Wrapper(const std::string& context, uint32_t code)
    : code_(code), context_(context) {
    // For 1060 or 1073 this throws the subclass before any message is composed, so the caller
    // catches that subclass with an empty context instead of this object.
    throwIfServiceError(code);
    composeMessage();
}

ExceptionWin32Wrapper::ExceptionWin32Wrapper(uint32_t code, NoServiceCheck) : code_(code) {
    composeMessage();
}

void ExceptionWin32Wrapper::throwIfServiceError(uint32_t code) {
    if (code == win32::ERROR_SERVICE_DOES_NOT_EXIST) throw ExceptionWin32ServiceDoesNotExist();
    if (code == win32::ERROR_SERVICE_EXISTS) throw ExceptionWin32ServiceExists();
}

void ExceptionWin32Wrapper::composeMessage() {
    std::string message;
    if (!context_.empty()) message += context_ + " ";
    char text[kTextBufferSize] = {};
    if (code_ == win32::ERROR_EXTENDED_ERROR) {
        // A network provider's own error: its name and text, read on the thread that saw the failure.
        char provider[kTextBufferSize] = {};
        uint32_t extended = 0;
        win32::WNetGetLastErrorA(&extended, text, kTextBufferSize, provider, kTextBufferSize);
        provider[kTextBufferSize - 1] = '\0';
        message += provider;
        message += ": ";
    } else {
        win32::FormatMessageA(kFormatFlags, nullptr, code_,
                              win32::MAKELANGID(win32::LANG_NEUTRAL, win32::SUBLANG_SYS_DEFAULT), text,
                              kTextBufferSize, nullptr);
    }
    // Either call may leave the buffer unterminated. Forcing the last byte keeps the append within
    // 512 bytes, and a failed lookup leaves the zeroed buffer empty.
    text[kTextBufferSize - 1] = '\0';
    message += text;
    char hex[16];
    // For example, code 1234 gives "(0x4d2)"; the 16 bytes hold "(0x", at most eight digits, ")"
    // and the terminator.
    std::snprintf(hex, sizeof hex, "(0x%x)", code_);
    message += hex;
    message_ = std::move(message);
}

ExceptionWin32ServiceExists::ExceptionWin32ServiceExists()
    : ExceptionWin32Wrapper(win32::ERROR_SERVICE_EXISTS, NoServiceCheck{}) {}

ExceptionWin32ServiceDoesNotExist::ExceptionWin32ServiceDoesNotExist()
    : ExceptionWin32Wrapper(win32::ERROR_SERVICE_DOES_NOT_EXIST, NoServiceCheck{}) {}

}  // namespace dorvane::windows_specific

namespace dorvane::exceptions {

ExceptionUnsupportedOperation::ExceptionUnsupportedOperation()
    : text_(QCoreApplication::translate("ExceptionUnsupportedOperation", "Unsupported operation")
                .toLatin1()
                .toStdString()) {}

}  // namespace dorvane::exceptions
