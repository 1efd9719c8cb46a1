// The function-name texts of the debug log. They are part of the log's format and stay exactly as they are
// written; each class (or file of free functions) names its qualified prefix once and builds every text from
// it at compile time:
//     using Names = logging::DebugNames<"dorvane::velmora::collector::ActionThread">;
//     log_.log(logging::kLogWarning, Names::of<"doWork">, "...");   // "...::ActionThread::doWork"
// `of` is a string_view over a terminated constant, so `.data()` serves where a C string is needed.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace dorvane::logging {

// A string literal as a template argument.
template <size_t N>
struct FixedText {
    char text[N]{};
    consteval FixedText(const char (&literal)[N]) { std::copy_n(literal, N, text); }
    static constexpr size_t size = N - 1;
};

template <FixedText Prefix>
struct DebugNames {
  private:
    template <FixedText Function>
    static constexpr auto join() {
        std::array<char, Prefix.size + 2 + Function.size + 1> out{};
        auto at = std::copy_n(Prefix.text, Prefix.size, out.begin());
        *at++ = ':';
        *at++ = ':';
        std::copy_n(Function.text, Function.size, at);
        return out;  // the last byte stays 0
    }
    template <FixedText Function>
    static constexpr auto kJoined = join<Function>();

  public:
    static constexpr std::string_view prefix{Prefix.text, Prefix.size};
    // "Prefix::Function"
    template <FixedText Function>
    static constexpr std::string_view of{kJoined<Function>.data(), kJoined<Function>.size() - 1};
};

}  // namespace dorvane::logging
