/*
 * Checks GetModuleFileNameA and GetModuleFileNameW for the running program: the whole path,
 * truncation into a small buffer, and failure for an address that is no module handle.
 */
#include "platform/win32/module.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/win32/errors.h"

namespace win32 {
namespace {

TEST(Module, ProgramPathWholeAndCut) {
    char path[4096];
    const uint32_t length = GetModuleFileNameA(nullptr, path, sizeof(path));
    ASSERT_GT(length, 0u);
    const std::string whole(path, length);
    EXPECT_EQ(whole.front(), '/');
    EXPECT_NE(whole.find("win32_module_test"), std::string::npos);

    char16_t wide[4096];
    EXPECT_EQ(GetModuleFileNameW(nullptr, wide, 4096), length);

    char small[5];
    // A 5-byte buffer takes 4 characters and a NUL, and the call returns 5.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small, sizeof(small)), 5u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(small), whole.substr(0, 4));

    int other = 0;
    EXPECT_EQ(GetModuleFileNameA(&other, path, sizeof(path)), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

}  // namespace
}  // namespace win32
