#pragma once
// Splits an 8-bit text at a delimiter text, honouring the backslash as escape: "a\,b,c" at "," gives "a,b"
// and "c". Leading, trailing and repeated delimiters give no empty tokens, and a backslash-delimiter pair at
// the very start or end of the text is dropped. Texts are bytes, indices are byte indices. A tokenizer
// belongs to the caller that made it; it works on its own copy of the text.

#include <cstdint>
#include <string>

namespace dorvane {

class StringTokenizer {
  public:
    // The delimiter must not be empty; if it is, the whole (trimmed) text is the one token.
    StringTokenizer(const std::string& text, const std::string& delimiter);

    // Advances to the next token: true when a non-empty token was produced, false when the text is exhausted.
    bool nextToken();
    // The token of the last step.
    std::string token() const { return token_; }

  private:
    void reset();
    int32_t find(int32_t from) const;

    std::string token_;
    std::string text_;
    std::string delimiter_;
    char escape_ = '\\';
    int32_t position_ = 0;
    int32_t delimiterPosition_ = -1;
};

}  // namespace dorvane
