// MimeBuilder's parse operations (1 from the file named by the message target, 2 from the message target's
// bytes): the inverse of the encoding, filling the builder's fields and parts from a message.

#include <cstring>
#include <string_view>
#include <vector>

#include "components/mail/header_decoding.h"
#include "components/mail/mime_builder.h"
#include "components/runtime/file_handle.h"

namespace dorvane::components {

namespace {

using View = std::string_view;

// Error texts set by parse: the first goes with code 281 from the MIME-Version check, the other
// two with code 282 when a multipart message has no boundary parameter or never reaches its
// closing delimiter.
constexpr const char* kUnknownMimeType = "Unknown MIME type.";
constexpr const char* kNoFinalBoundary = "Could not find final boundary.";
constexpr const char* kNoBoundary = "No MIME-boundary found";

// Space, tab, CR and LF count as blanks, so trimmed strips line ends as well as spaces, and a
// value made only of blanks becomes empty.
bool isBlank(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

View trimmed(View v) noexcept {
    while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
    while (!v.empty() && isBlank(v.back())) v.remove_suffix(1);
    return v;
}

// Case folding is ASCII only: A to Z are lowered by adding 32, and all other bytes must match
// exactly. Views of different lengths never match.
bool equalsIgnoreCase(View a, View b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The next line of `text` from `pos` (without its line end); pos moves past the line end. False at the end.
bool nextLine(View text, size_t& pos, View& line) noexcept {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    const size_t next = end == View::npos ? text.size() : end + 1;
    if (end == View::npos) end = text.size();
    size_t stop = end;
    // A CR just before the LF is dropped too, so CRLF and bare LF lines read alike. A last line
    // without LF ends at the text's end, and pos becomes text.size().
    if (stop > pos && text[stop - 1] == '\r') --stop;
    line = text.substr(pos, stop - pos);
    pos = next;
    return true;
}

// One header value as the parser keeps it: folds joined, comments ("(" up to the next ")", outside double
// quotes, where a parenthesis is part of a name) dropped, blanks at both ends removed.
int32_t cleanValue(StringBuffer& out, View raw) noexcept {
    out.clear();
    bool quoted = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        // CR and LF are removed, but the blank that starts a folded line stays, so "a\r\n b"
        // becomes "a b".
        if (c == '\r' || c == '\n') continue;
        if (c == '"') quoted = !quoted;
        // The quote characters themselves are kept; they only decide whether "(" opens a comment.
        // Example: "1.0 (generated)" becomes "1.0 ", then "1.0" after trim.
        if (!quoted && c == '(') {
            const size_t close = raw.find(')', i);
            // An unclosed "(" drops everything from it to the end of the value.
            if (close == View::npos) break;
            i = close;
            continue;
        }
        // 200 means the buffer could not grow; otherwise trim's own code is the result.
        if (out.append(&c, 1) != 0) return 200;
    }
    return out.trim();
}

struct HeaderLine {
    View name;
    View value;  // raw, folds included
};

// Reads header lines from pos up to an empty line (consumed) or the end. Calls f(name, value) per header.
template <typename F>
int32_t readHeaders(View text, size_t& pos, View& block, F&& f) noexcept {
    const size_t start = pos;
    HeaderLine current;
    bool have = false;
    size_t valueStart = 0;
    size_t lineStart = pos;
    View line;
    int32_t code = 0;
    size_t blockEnd = pos;
    while (code == 0) {
        lineStart = pos;
        if (!nextLine(text, pos, line)) {
            blockEnd = pos;
            break;
        }
        // The empty line ends the block. block stops before it, while pos is already past it, so
        // the caller's body starts right after.
        if (line.empty()) {
            blockEnd = lineStart;
            break;
        }
        // A line starting with a blank continues the previous header: the value is widened to run
        // from just after the colon to this line's end, with the embedded line ends, which
        // cleanValue later removes.
        if ((line[0] == ' ' || line[0] == '\t') && have) {
            current.value = text.substr(valueStart, lineStart + line.size() - valueStart);
            continue;
        }
        // A header reaches f only when the next non-continuation line begins, or at the end,
        // because only then is its folded value complete. A nonzero code from f ends the loop
        // after this line.
        if (have) code = f(current.name, current.value);
        have = false;
        const size_t colon = line.find(':');
        // A continuation line with no header before it also lands here and is skipped unless it
        // holds a colon.
        if (colon == View::npos) continue;  // not a header line: skipped
        current.name = trimmed(line.substr(0, colon));
        valueStart = lineStart + colon + 1;
        current.value = text.substr(valueStart, line.size() - colon - 1);
        have = true;
    }
    if (code == 0 && have) code = f(current.name, current.value);
    // block runs from the starting pos to just before the empty line, or to the end of the text
    // when none came.
    block = text.substr(start, blockEnd - start);
    return code;
}

struct Parameters {
    StringBuffer value;     // the type or disposition
    StringBuffer others;    // the parameters not taken, as "a=b; c=d"
    StringBuffer name;      // "name"
    StringBuffer filename;  // "filename"
    StringBuffer boundary;  // "boundary"
};

// A parameter value: quotes removed; an extended (RFC 2231) value decoded; encoded words decoded.
int32_t parameterValue(StringBuffer& out, View value, bool extended, int32_t codePage) noexcept {
    value = trimmed(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    int32_t code = out.append(value.data(), static_cast<int32_t>(value.size()));
    if (code != 0) return code;
    // A code page of zero or below is passed to the decoders as -1.
    const int32_t target = codePage > 0 ? codePage : -1;
    if (extended) {
        int32_t source = 65001;
        return decodeExtendedParameter(out, target, source);
    }
    return decodeEncodedWords(out, target);
}

// "value; a=b; name*0*=...; name*1=..." into its parts; continuation segments are joined in their order.
int32_t parseParameters(Parameters& p, const StringBuffer& text, int32_t codePage) noexcept {
    View all(text.data(), static_cast<size_t>(text.length()));
    std::vector<View> items;
    bool quoted = false;
    size_t start = 0;
    // The loop runs one past the end so the last item is pushed too, and semicolons inside double
    // quotes do not split. items therefore always has at least one entry, which is why items[0] is
    // read without a check. Example: text/plain; name="a;b" gives two items.
    for (size_t i = 0; i <= all.size(); ++i) {
        if (i < all.size() && all[i] == '"') quoted = !quoted;
        if (i == all.size() || (!quoted && all[i] == ';')) {
            items.push_back(trimmed(all.substr(start, i - start)));
            start = i + 1;
        }
    }
    int32_t code = p.value.assign(items[0].data(), static_cast<int32_t>(items[0].size()));
    StringBuffer extendedJoined[2];  // name, filename
    bool isExtended[2] = {false, false};
    bool seen[2] = {false, false};
    for (size_t k = 1; code == 0 && k < items.size(); ++k) {
        const View item = items[k];
        if (item.empty()) continue;
        const size_t eq = item.find('=');
        const View key = trimmed(item.substr(0, eq));
        // An item without "=" is all key with an empty value.
        const View value = eq == View::npos ? View() : item.substr(eq + 1);
        const size_t star = key.find('*');
        const View base = key.substr(0, star);
        const int which = equalsIgnoreCase(base, "name") ? 0 : equalsIgnoreCase(base, "filename") ? 1 : -1;
        // Segments are appended in the order they appear, not by their numbers: name*0=ab;
        // name*1=cd gives "abcd". The whole value counts as extended if any segment key ends in
        // "*".
        if (which >= 0 && star != View::npos) {
            // name*=, name*0=, name*0*=, name*1*= ...: the segments of one value, in the order they come.
            View v = trimmed(value);
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (key.back() == '*') isExtended[which] = true;
            seen[which] = true;
            code = extendedJoined[which].append(v.data(), static_cast<int32_t>(v.size()));
        } else if (which >= 0) {
            StringBuffer& target = which == 0 ? p.name : p.filename;
            target.clear();
            code = parameterValue(target, value, false, codePage);
        } else if (equalsIgnoreCase(base, "boundary")) {
            p.boundary.clear();
            code = parameterValue(p.boundary, value, false, -1);
        } else {
            if (!p.others.isEmpty()) code = p.others.append("; ", 2);
            if (code == 0) code = p.others.append(item.data(), static_cast<int32_t>(item.size()));
        }
    }
    // Segments are decoded only after every item is read, so pieces scattered through the list are
    // decoded once as a whole.
    for (int which = 0; code == 0 && which < 2; ++which) {
        if (!seen[which]) continue;
        StringBuffer& target = which == 0 ? p.name : p.filename;
        target.clear();
        code = parameterValue(
            target, View(extendedJoined[which].data(), static_cast<size_t>(extendedJoined[which].length())),
            isExtended[which], codePage);
    }
    return code;
}

void sanitizeName(StringBuffer& name) noexcept {
    for (int32_t i = 0; i < name.length(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name.data()[i]);
        if (c < 0x20 || c == 0x7F || std::strchr("\\/\":?*<>|", c) != nullptr) name.data()[i] = '_';
    }
}

}  // namespace

// Handles one header whose value has first been cleaned. With part null it is a message header: it
// is passed to receiver_, MIME-Version is checked, and Content-Type's type, other parameters and
// boundary go to topType, topAttributes and boundary_. Otherwise the header fills the part's
// fields, and other names are ignored.
int32_t MimeBuilder::parseFields(MimePart* part, View name, View value, StringBuffer* topType,
                                 StringBuffer* topAttributes) noexcept {
    StringBuffer clean;
    int32_t code = cleanValue(clean, value);
    if (code != 0) return code;
    const int32_t target = codePage();
    if (part == nullptr) {
        if (receiver_ != nullptr) {
            // The name view is copied into a buffer so the receiver gets a terminated string.
            StringBuffer n;
            if (n.append(name.data(), static_cast<int32_t>(name.size())) != 0) return 200;
            receiver_->onMimeHeader(n.data(), clean.data());
        }
        if (equalsIgnoreCase(name, "MIME-Version")) {
            // The comparison runs after comments are stripped, so "1.0 (x)" passes. Any other
            // value returns 281 while the check is on.
            if (requireMimeVersion_ && !clean.equals("1.0")) return 281;
        } else if (equalsIgnoreCase(name, "Content-Type")) {
            Parameters p;
            code = parseParameters(p, clean, target);
            if (code == 0) code = topType->copyFrom(p.value);
            if (code == 0) code = topAttributes->copyFrom(p.others);
            if (code == 0 && !p.boundary.isEmpty()) code = boundary_.copyFrom(p.boundary);
        }
        return code;
    }
    if (equalsIgnoreCase(name, "Content-Type")) {
        Parameters p;
        code = parseParameters(p, clean, target);
        if (code == 0) code = part->contentType.copyFrom(p.value);
        if (code == 0) code = part->contentTypeAttributes.copyFrom(p.others);
        if (code == 0 && !p.name.isEmpty()) code = part->name.copyFrom(p.name);
        if (code == 0 && !p.boundary.isEmpty()) {
            // A nested multipart keeps its boundary among its attributes.
            if (!part->contentTypeAttributes.isEmpty()) code = part->contentTypeAttributes.appendString("; ");
            // The boundary is written back quoted, after any other attributes, because
            // parseParameters took it out of others.
            if (code == 0) code = part->contentTypeAttributes.appendString("boundary=\"");
            if (code == 0) code = part->contentTypeAttributes.appendBuffer(p.boundary);
            if (code == 0) code = part->contentTypeAttributes.appendString("\"");
        }
    } else if (equalsIgnoreCase(name, "Content-Disposition")) {
        Parameters p;
        code = parseParameters(p, clean, target);
        if (code == 0) code = part->disposition.copyFrom(p.value);
        if (code == 0) code = part->dispositionAttributes.copyFrom(p.others);
        if (code == 0 && !p.filename.isEmpty()) code = part->filename.copyFrom(p.filename);
        // A disposition's name fills the part name only when Content-Type gave none, while its
        // filename always overwrites.
        if (code == 0 && !p.name.isEmpty() && part->name.isEmpty()) code = part->name.copyFrom(p.name);
    } else if (equalsIgnoreCase(name, "Content-Id")) {
        code = part->contentId.copyFrom(clean);
    } else if (equalsIgnoreCase(name, "Content-Transfer-Encoding")) {
        // Values matching no known encoding give kMimeEncodingCount.
        part->encoding = mimeEncodingIndex(clean.data());
    }
    // Sanitizing runs after every header of the part, covering names set by either header.
    // Repeating it changes nothing already replaced.
    if (code == 0 && sanitizeFileNames_) {
        sanitizeName(part->filename);
        sanitizeName(part->name);
    }
    return code;
}

// The caller must already have created part index through setPartCount. headerBlock receives the
// raw header lines, and data the still-encoded text after the empty line.
int32_t MimeBuilder::parsePart(int32_t index, View text) noexcept {
    MimePart& part = *parts_[static_cast<size_t>(index)];
    size_t pos = 0;
    View block;
    int32_t code = readHeaders(text, pos, block, [&](View name, View value) {
        return parseFields(&part, name, value, nullptr, nullptr);
    });
    if (code == 0) code = part.headerBlock.assign(block.data(), static_cast<int32_t>(block.size()));
    // With no empty line in the text, the body is empty.
    const View body = pos < text.size() ? text.substr(pos) : View();
    if (code == 0) code = part.data.assign(body.data(), static_cast<int32_t>(body.size()));
    // The decoded size, as far as it can be told without decoding.
    part.size =
        part.encoding == 2 ? static_cast<int64_t>(body.size()) * 3 / 4 : static_cast<int64_t>(body.size());
    return code;
}

// Operation 1 reads the file named by messageTarget_; any other value parses messageTarget_'s own
// bytes. Message headers are read first, then one part is built, or one part per delimited section
// of a multipart body.
int32_t MimeBuilder::parse(int32_t operation) noexcept {
    clearError();
    StringBuffer input;
    int32_t code = 0;
    if (operation == 1) {
        FileHandle file;
        code = file.openRead(messageTarget_.data());
        const int64_t size = code == 0 ? file.size() : -1;
        // A size that cannot be read, or one above 0x7FFFFFF0, gives 6, since the buffer length is
        // an int32.
        if (code == 0 && (size < 0 || size > 0x7FFFFFF0)) code = 6;
        if (code == 0) code = input.setLength(static_cast<int32_t>(size));
        if (code == 0 && size > 0) code = file.read(input.data(), static_cast<int32_t>(size));
    } else {
        code = input.copyFrom(messageTarget_);
    }
    if (code != 0) return code;

    const View text(input.data(), static_cast<size_t>(input.length()));
    // Cleared before the headers are read, so no boundary or type left from an earlier parse can
    // be reused.
    boundary_.clear();
    contentType_.clear();
    contentTypeAttributes_.clear();
    setPartCount(0);
    size_t pos = 0;
    View block;
    code = readHeaders(text, pos, block, [&](View name, View value) {
        return parseFields(nullptr, name, value, &contentType_, &contentTypeAttributes_);
    });
    // Only 281 gets an error text here; other failing codes are returned as they are.
    if (code == 281) {
        setErrorText(kUnknownMimeType);
        return code;
    }
    if (code == 0) code = headerBlock_.assign(block.data(), static_cast<int32_t>(block.size()));
    if (code != 0) return code;
    const View body = pos < text.size() ? text.substr(pos) : View();

    const bool multipart =
        contentType_.length() >= 10 && equalsIgnoreCase(View(contentType_.data(), 10), "multipart/");
    if (!multipart) {
        // One part: the message's own headers and its body.
        code = setPartCount(1);
        // The whole text is passed, not the body, so the message headers are read again as this
        // part's headers and fill its type, encoding and header block.
        if (code == 0) code = parsePart(0, text);
        return code;
    }
    if (boundary_.isEmpty()) {
        setErrorText(kNoBoundary);
        return 282;
    }
    const View boundary(boundary_.data(), static_cast<size_t>(boundary_.length()));
    // Delimiter lines: "--" boundary, the last one "--" boundary "--", blanks allowed after either.
    size_t at = 0;
    size_t partStart = View::npos;
    View line;
    size_t lineStart = 0;
    bool closed = false;
    while (!closed) {
        lineStart = at;
        if (!nextLine(body, at, line)) break;
        // A line must start with "--" and the boundary exactly; anything else is content of the
        // current part.
        if (line.size() < boundary.size() + 2 || line.substr(0, 2) != "--" ||
            line.substr(2, boundary.size()) != boundary)
            continue;
        View rest = line.substr(boundary.size() + 2);
        const bool last = rest.substr(0, 2) == "--";
        if (last) rest.remove_prefix(2);
        // Only blanks may follow, so "--b  " is a delimiter, but "--bx" is content even though it
        // starts with the boundary.
        if (!trimmed(rest).empty()) continue;
        // Text before the first delimiter is never made a part, because partStart is still npos
        // then.
        if (partStart != View::npos) {
            // The line end before a delimiter belongs to the delimiter.
            size_t end = lineStart;
            // Example: body "--b\r\nX\r\n--b--" has partStart 5 and lineStart 8. The LF at 7 and
            // the CR at 6 are cut, leaving the part "X".
            if (end > partStart && body[end - 1] == '\n') --end;
            if (end > partStart && body[end - 1] == '\r') --end;
            const int32_t index = partCount();
            code = setPartCount(index + 1);
            if (code == 0) code = parsePart(index, body.substr(partStart, end - partStart));
            if (code != 0) return code;
        }
        partStart = at;
        // After the closing delimiter the loop ends, so anything after it is ignored.
        closed = last;
    }
    // Parts found before the end stay set when 282 is returned.
    if (!closed) {
        setErrorText(kNoFinalBoundary);
        return 282;
    }
    return 0;
}

}  // namespace dorvane::components
