// The sanitizer tree stops a call through a function pointer whose type is not the function's own (clang's
// -fsanitize=function): the bindings of system functions by name are called through their own types, and a
// call through another type, were one to come back, fails this tree's tests. This program is compiled with
// the check (the other test programs leave UBSan to the code under test); without it, as in the release
// tree, the test has nothing to look at.
#include <gtest/gtest.h>

namespace {

#if VELMORA_FUNCTION_TYPE_CHECK
int nextNumber(int number) { return number + 1; }

using OtherType = long (*)(const char*);
#endif

TEST(FunctionTypeCheck, ACallThroughAnotherFunctionTypeStops) {
#if !VELMORA_FUNCTION_TYPE_CHECK
    GTEST_SKIP() << "only the sanitizer tree checks function types";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    OtherType volatile other = reinterpret_cast<OtherType>(reinterpret_cast<void*>(&nextNumber));
    EXPECT_DEATH(other("x"), "call to function .*nextNumber.* through pointer to incorrect function type")
        << "the sanitizer tree must be built by clang with -fsanitize=function (scripts/build debug)";
    // Through its own type the same function is called as ever.
    int (*volatile own)(int) = &nextNumber;
    EXPECT_EQ(own(41), 42);
#endif
}

}  // namespace
