// The foundation library's typed exceptions.
//
// dorvane::windows_specific: failures of Windows-facing calls. ExceptionWin32Wrapper carries the Win32 error
// code, the name of the failing call (the context) and a message composed at construction as
// "<context> <system text>(0x<code in lower-case hex>)"; constructing one for 1060 or 1073 throws the
// matching service subclass instead (with an empty context). dorvane::exceptions: logic failures with a text.
// Everything derives from std::exception; callers usually catch that and keep a default.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace dorvane::windows_specific {

class ExceptionWindows : public std::runtime_error {
  public:
    ExceptionWindows() : std::runtime_error("") {}
    ~ExceptionWindows() override = default;
};

class ExceptionWin32Wrapper : public ExceptionWindows {
  public:
    explicit ExceptionWin32Wrapper(uint32_t code);
    ExceptionWin32Wrapper(const std::string& context, uint32_t code);
    ~ExceptionWin32Wrapper() override = default;

    const char* what() const noexcept override { return message_.c_str(); }
    virtual uint32_t code() const { return code_; }
    const std::string& context() const { return context_; }

  protected:
    // For the service subclasses: fixed code, empty context, no service check.
    struct NoServiceCheck {};
    ExceptionWin32Wrapper(uint32_t code, NoServiceCheck);

  private:
    static void throwIfServiceError(uint32_t code);
    void composeMessage();

    uint32_t code_;
    std::string context_;
    std::string message_;
};

// ERROR_SERVICE_EXISTS (1073).
class ExceptionWin32ServiceExists : public ExceptionWin32Wrapper {
  public:
    ExceptionWin32ServiceExists();
};

// ERROR_SERVICE_DOES_NOT_EXIST (1060).
class ExceptionWin32ServiceDoesNotExist : public ExceptionWin32Wrapper {
  public:
    ExceptionWin32ServiceDoesNotExist();
};

}  // namespace dorvane::windows_specific

namespace dorvane::exceptions {

class ExceptionIllegalState : public std::logic_error {
  public:
    explicit ExceptionIllegalState(const std::string& text) : std::logic_error(text) {}
};

class ExceptionInvalidArgument : public std::logic_error {
  public:
    explicit ExceptionInvalidArgument(const std::string& text) : std::logic_error(text) {}
};

// Text: "Unsupported operation".
class ExceptionUnsupportedOperation : public std::exception {
  public:
    ExceptionUnsupportedOperation();
    const char* what() const noexcept override { return text_.c_str(); }

  private:
    std::string text_;
};

}  // namespace dorvane::exceptions
