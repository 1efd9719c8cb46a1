/*
 * Steps through a private copy of the text one token at a time, skipping runs of delimiters and
 * keeping a delimiter that follows the escape character inside the token. The constructor trims an
 * escaped delimiter at either end and calls reset, which skips leading delimiters. nextToken then
 * advances position_ until it becomes -1 at the end of the text.
 */
#include "common/string_tokenizer.h"

namespace dorvane {

StringTokenizer::StringTokenizer(const std::string& text, const std::string& delimiter)
    : text_(text), delimiter_(delimiter) {
    if (!delimiter_.empty()) {
        // Only the delimiter's first character is compared, and a text shorter than three
        // characters is never trimmed.
        if (text_.size() >= 3 && text_[0] == escape_ && text_[1] == delimiter_[0]) text_.erase(0, 2);
        if (text_.size() >= 3 && text_.back() == delimiter_[0] && text_[text_.size() - 2] == escape_) {
            text_.erase(text_.size() - 2);
        }
    }
    reset();
}

int32_t StringTokenizer::find(int32_t from) const {
    const size_t at = text_.find(delimiter_, static_cast<size_t>(from));
    return at == std::string::npos ? -1 : static_cast<int32_t>(at);
}

void StringTokenizer::reset() {
    position_ = 0;
    if (delimiter_.empty()) {
        delimiterPosition_ = -1;
        return;
    }
    const auto length = static_cast<int32_t>(delimiter_.size());
    while (text_.compare(static_cast<size_t>(position_), delimiter_.size(), delimiter_) == 0)
        position_ += length;
    delimiterPosition_ = -1;
}

bool StringTokenizer::nextToken() {
    if (position_ == -1) return false;
    const auto textLength = static_cast<int32_t>(text_.size());
    if (delimiter_.empty()) {
        token_ = text_;
        position_ = -1;
        return !token_.empty();
    }
    const auto length = static_cast<int32_t>(delimiter_.size());

    int32_t next = find(position_);
    bool escaped = false;
    // For "a\,b,c" at ",": the comma at index 2 follows a backslash, so the search goes on to the
    // comma at index 4. The token is "a\,b", unescaped below to "a,b", and the next call gives
    // "c".
    while (next != -1 && next != 0 && text_[next - 1] == escape_) {
        escaped = true;
        next = find(next + 1);
    }
    delimiterPosition_ = next;

    if (next == -1) {
        token_ = position_ < textLength ? text_.substr(position_) : std::string();
        position_ = -1;
    } else {
        token_ = text_.substr(position_, next - position_);
        position_ = next + length;
        // Skipping every following delimiter here is what keeps ",," from producing an empty
        // token.
        while (text_.compare(static_cast<size_t>(position_), delimiter_.size(), delimiter_) == 0) {
            position_ += length;
        }
    }

    if (escaped) {
        const std::string escapedDelimiter = escape_ + delimiter_;
        for (size_t at = token_.find(escapedDelimiter); at != std::string::npos;
             at = token_.find(escapedDelimiter, at + delimiter_.size())) {
            token_.replace(at, escapedDelimiter.size(), delimiter_);
        }
    }
    return !token_.empty();
}

}  // namespace dorvane
