// Header values with non-ASCII text: the set-time conversions, the send-time encoded words with a Charset,
// MIME parameters, the ISO-2022-JP word and the two string-buffer building blocks, as golden tables.

#include "components/mail/header_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/mail/header_decoding.h"
#include "components/mail/jis_text.h"
#include "components/runtime/result_codes.h"
#include "tests/components/mail/encoder_test_support.h"

using namespace dorvane::components;
using namespace velmora_test;

namespace {

std::string b64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) v |= uint8_t(bytes[i + 2]);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
    }
    return out;
}

std::string word(const std::string& charset, const std::string& bytes) {
    return "=?" + charset + "?B?" + b64(bytes) + "?=";
}

// The JIS X 0208 form of kNihonSjis (日本).
const std::string kNihonJis = "\x1B$B\x46\x7C\x4B\x5C\x1B(B";

std::string jisWord(const std::string& jis) { return word("ISO-2022-JP", jis); }

template <typename F>
std::string run(F f) {
    StringBuffer out;
    out.assignString("old contents");
    EXPECT_EQ(f(out), kOk);
    return bytesOf(out);
}

std::string addHeaderOf(const std::string& value, const char* charset = "UTF-8") {
    return run(
        [&](StringBuffer& out) { return addHeader(out, value.data(), int32_t(value.size()), charset); });
}

std::string headerTextOf(const std::string& value, int32_t lineLength, const char* charset) {
    return run([&](StringBuffer& out) {
        return encodeHeaderText(out, value.data(), int32_t(value.size()), lineLength, charset);
    });
}

std::string addressOf(const std::string& value, int32_t lineLength, int32_t mode) {
    return run([&](StringBuffer& out) {
        return encodeAddressHeader(out, value.data(), int32_t(value.size()), lineLength, mode, "");
    });
}

std::string subjectOf(const std::string& value, int32_t lineLength, int32_t mode) {
    return run([&](StringBuffer& out) {
        return encodeSubjectHeader(out, value.data(), int32_t(value.size()), lineLength, mode, "");
    });
}

std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// The Shift-JIS text behind a run of ISO-2022-JP words (blanks and folds between them dropped).
std::string sjisOfWords(const std::string& words) {
    StringBuffer decoded;
    EXPECT_EQ(decodeEncodedWords(decoded, words.data(), int32_t(words.size()), -1), kOk);
    StringBuffer sjis;
    EXPECT_EQ(jisTextToSjis(decoded.data(), decoded.length(), sjis), kOk);
    return bytesOf(sjis);
}

std::string sjisToJisText(const std::string& sjis) {
    StringBuffer jis;
    EXPECT_EQ(sjisTextToJis(sjis.data(), int32_t(sjis.size()), jis), kOk);
    return bytesOf(jis);
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t at; (at = text.find(separator, start)) != std::string::npos; start = at + separator.size())
        parts.push_back(text.substr(start, at - start));
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace

TEST(HeaderWords, BufferBuildingBlocks) {
    // Encoded-word chunks: (192 - 3 x 10) / 4 = 40 bytes for ISO-8859-1, (192 - 15) / 4 = 44 for UTF-8.
    const std::string text(100, '\xE4');
    StringBuffer b;
    ASSERT_EQ(b.appendEncodedWord(text.data(), 100, "ISO-8859-1"), kOk);
    EXPECT_EQ(bytesOf(b), word("ISO-8859-1", text.substr(0, 40)) + "\r\n " +
                              word("ISO-8859-1", text.substr(40, 40)) + "\r\n " +
                              word("ISO-8859-1", text.substr(80)));
    b.clear();
    ASSERT_EQ(b.appendEncodedWord(text.data(), 88, "UTF-8"), kOk);
    EXPECT_EQ(bytesOf(b), word("UTF-8", text.substr(0, 44)) + "\r\n " + word("UTF-8", text.substr(44, 44)));

    // Soft folding at 72: a 60-character value stays; 100 characters break at the first blank after the
    // 71st; a comma stays before the break; a separator at the very end ends the text.
    struct Case {
        std::string in;
        int32_t width;
        std::string out;
    };
    std::string sixty = repeat("abcd ", 12).substr(0, 60);
    std::string hundred = repeat("abcdefghi ", 10);
    const size_t blank = hundred.find(' ', 71);
    const Case cases[] = {
        {sixty, 72, sixty},
        {hundred, 72, hundred.substr(0, blank) + "\r\n " + hundred.substr(blank + 1)},
        {"aaaa,bbbb", 5, "aaaa,\r\n bbbb"},
        {"aaaa\tbbbb ", 5, "aaaa\r\n bbbb"},
        {"a\r\nb", 0, "a\r\nb"},
    };
    for (const auto& c : cases) {
        b.assignString("replaced");
        ASSERT_EQ(b.appendWrapped(c.in.data(), int32_t(c.in.size()), c.width), kOk);
        EXPECT_EQ(bytesOf(b), c.out) << c.in;
    }
}

TEST(HeaderWords, JisWord) {
    EXPECT_EQ(run([&](StringBuffer& out) {
                  out.clear();
                  return encodeJisWord(out, ("a" + kNihonSjis + "b").data(), 6, false);
              }),
              jisWord("a" + kNihonJis + "b"));
    // With line breaks a long text becomes complete words of at most 64 base64 characters, joined by folds;
    // together they hold the whole text.
    const std::string longText = repeat(kNihonSjis, 20);  // 40 kanji, 80 bytes of JIS X 0208
    const std::string words = run([&](StringBuffer& out) {
        out.clear();
        return encodeJisWord(out, longText.data(), int32_t(longText.size()), true);
    });
    const auto parts = split(words, "\r\n ");
    EXPECT_EQ(parts.size(), 2u);
    for (const auto& part : parts) {
        EXPECT_EQ(part.rfind("=?ISO-2022-JP?B?", 0), 0u);
        EXPECT_LE(part.size(), 16u + 64u + 2u);
        EXPECT_EQ(part.find_first_of("\r\n "), std::string::npos);
    }
    EXPECT_EQ(sjisOfWords(words), longText);
    // A lead byte without its trail ends the text there.
    EXPECT_EQ(run([&](StringBuffer& out) {
                  out.clear();
                  return encodeJisWord(out, "ab\x93", 3, true);
              }),
              jisWord("ab"));
}

TEST(HeaderWords, SendTimeEncodingWithCharset) {
    struct Case {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        // An unstructured value keeps its ASCII words; the words that need it become encoded words, a run
        // of them (with the white space between) one piece, on a folded line of its own after a plain word.
        {"ASCII and non-ASCII words", "Hello W\xC3\xB6rld", "Hello\r\n " + word("UTF-8", "W\xC3\xB6rld")},
        {"plain words between runs",
         "Gr\xC3\xBC\xC3\x9F"
         "e aus K\xC3\xB6ln",
         word("UTF-8",
              "Gr\xC3\xBC\xC3\x9F"
              "e") +
             " aus\r\n " + word("UTF-8", "K\xC3\xB6ln")},
        {"white space between two words inside the run", "x \xC3\xA4 \t\xC3\xB6 y",
         "x\r\n " + word("UTF-8", "\xC3\xA4 \t\xC3\xB6") + " y"},
        // Readers read back exactly only one blank between a plain word and an encoded one, and take a
        // parenthesis or backslash next to it for a separator: such a plain word joins the run.
        {"a tab before a run", "Hello\tw\xC3\xB6rld", word("UTF-8", "Hello\tw\xC3\xB6rld")},
        {"two blanks after a run", "w\xC3\xB6rld  again", word("UTF-8", "w\xC3\xB6rld  again")},
        {"a parenthesis towards a run", "ok (note) w\xC3\xB6rld (x",
         "ok\r\n " + word("UTF-8", "(note) w\xC3\xB6rld (x")},
        // No encoded word inside quotes: a quoted string is one word.
        {"a quoted string", "He said \"h\xC3\xA9 llo\" ok",
         "He said\r\n " + word("UTF-8", "\"h\xC3\xA9 llo\"") + " ok"},
        // White space at either end of the value travels inside the run beside it.
        {"blanks, tabs and quotes inside", " \"\xC3\x84pfel\"\t (und) \\ ",
         word("UTF-8", " \"\xC3\x84pfel\"\t (und) \\ ")},
        {"a word that looks like an encoded word", "a =?x?= \xC3\xA4",
         "a\r\n " + word("UTF-8", "=?x?= \xC3\xA4")},
        {"an existing fold is unfolded", "\xC3\xA4\r\n b", word("UTF-8", "\xC3\xA4") + " b"},
        {"a control byte needs a word too", "a \x01", "a\r\n " + word("UTF-8", "\x01")},
        // Plain words after a run that do not fit its line start a new one, and fold at a blank.
        {"a long plain tail", "\xC3\xA4 " + repeat("word ", 20) + "end",
         word("UTF-8", "\xC3\xA4") + "\r\n " + repeat("word ", 14) + "word\r\n " + repeat("word ", 5) +
             "end"},
        // At most 75 characters a word and 76 a line: 45 bytes a word, never cutting a character.
        {"a long value", std::string(30, 'a') + repeat("\xC3\xA4", 20),
         word("UTF-8", std::string(30, 'a') + repeat("\xC3\xA4", 7)) + "\r\n " +
             word("UTF-8", repeat("\xC3\xA4", 13))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(addHeaderOf(c.in), c.out);
    }
    // Address headers: a display name leaves its quotes and becomes words; ASCII mailboxes stay.
    const auto addressOf = [&](const std::string& value) {
        return run([&](StringBuffer& out) {
            return addHeader(out, value.data(), int32_t(value.size()), "UTF-8", "To");
        });
    };
    EXPECT_EQ(addressOf("\"J\xC3\xB6rg \\\"x\\\"\" <j@x>, \"Ann\" <a@x>, b@x"),
              word("UTF-8", "J\xC3\xB6rg \"x\"") + " <j@x>, \"Ann\" <a@x>, b@x");
    EXPECT_EQ(addressOf("R\xC3\xA9my <r@x>"), word("UTF-8", "R\xC3\xA9my") + " <r@x>");
    EXPECT_TRUE(headerNeedsEncoding("a\x7F", 2));
    EXPECT_FALSE(headerNeedsEncoding("a\tb\r\n c~", 8));
}

TEST(HeaderWords, GeneralHeaderText) {
    EXPECT_EQ(headerTextOf("aaaa bbbb \xC3\xA4"
                           "cc dd",
                           4, "UTF-8"),
              "aaaa\r\n bbbb\r\n " +
                  word("UTF-8",
                       "\xC3\xA4"
                       "cc") +
                  "\r\n dd");
    EXPECT_EQ(headerTextOf("short \xC3\xA4", 72, "UTF-8"), word("UTF-8", "short \xC3\xA4"));
    // Without a charset, or without high bytes: folding only.
    EXPECT_EQ(headerTextOf("aaaa bbbb", 5, ""), "aaaa\r\n bbbb");
    EXPECT_EQ(headerTextOf("aaaa bbbb", 5, "UTF-8"), "aaaa\r\n bbbb");
    // Line length 0 copies, but a bare line break never survives: it could start a header of its own.
    EXPECT_EQ(headerTextOf("a\r\nBcc: x@y\r\n b", 0, ""), "a  Bcc: x@y\r\n b");
}

TEST(HeaderWords, JapaneseAddressesAndSubjects) {
    // A quoted Japanese name becomes one word without the quotes; the address stays.
    EXPECT_EQ(addressOf("\"" + kNihonSjis + "\" <a@x>", 72, 1), jisWord(kNihonJis) + " <a@x>");
    // A run outside quotes, an ASCII quoted name, and mode 0 (folding only).
    EXPECT_EQ(addressOf("x" + kNihonSjis + " <a@x>, \"Bob\" <b@x>", 72, 1),
              "x" + jisWord(kNihonJis) + " <a@x>, \"Bob\" <b@x>");
    EXPECT_EQ(addressOf("\"" + kNihonSjis + "\" <a@x>", 72, 0), "\"" + kNihonSjis + "\" <a@x>");
    // An unclosed quote and a text ending in a run.
    EXPECT_EQ(addressOf("\"" + kNihonSjis, 72, 1), jisWord(kNihonJis));
    EXPECT_EQ(addressOf("a" + kNihonSjis, 72, 1), "a" + jisWord(kNihonJis));

    // Subject words: a word is written once it holds more than L bytes before the next kanji; L is 22 at 72
    // and 10 at 40 (and at 50 or less).
    const std::string thirty = repeat(kNihonSjis, 15);  // 30 kanji
    struct Limit {
        int32_t lineLength;
        std::vector<size_t> wordBytes;
    } limits[] = {
        {72, {24, 24, 12}}, {40, {12, 12, 12, 12, 12}}, {50, {12, 12, 12, 12, 12}}, {74, {26, 26, 8}}};
    for (const auto& l : limits) {
        SCOPED_TRACE(l.lineLength);
        const auto words = split(subjectOf(thirty, l.lineLength, 1), "\r\n\t");
        ASSERT_EQ(words.size(), l.wordBytes.size());
        for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(sjisOfWords(words[i]).size(), l.wordBytes[i]);
    }
    // ASCII words around kanji keep their blanks; a comma ends a word and stays.
    EXPECT_EQ(subjectOf("Re: " + kNihonSjis + ", ok", 72, 1), "Re: " + jisWord(kNihonJis + ",") + " ok");
    EXPECT_EQ(subjectOf("plain subject", 72, 1), "plain subject");
    // Readers drop white space between two encoded words and part an encoded word from plain text by a blank:
    // a blank between two Japanese words goes into the second word as well, and a run that a fold cuts goes
    // on in an encoded word, ASCII or not, so the text reads back unchanged.
    const std::string go = "\x8C\xEA";  // 語
    EXPECT_EQ(subjectOf(kNihonSjis + " " + go, 72, 1),
              jisWord(kNihonJis) + " " + jisWord(" \x1B$B\x38\x6C\x1B(B"));
    const std::string six = repeat(kNihonSjis, 3);
    EXPECT_EQ(subjectOf(six + "ab " + six, 40, 1), jisWord(sjisToJisText(six)) + "\r\n\t" + jisWord("ab") +
                                                       " " + jisWord(" " + sjisToJisText(six)));
}

TEST(HeaderWords, MimeParameters) {
    StringBuffer out;
    out.assignString("Content-Type: text/plain;");
    const std::string name =
        "Gr\xC3\xBC\xC3\x9F"
        "e.txt";
    ASSERT_EQ(encodeHeaderParameter(out, "name", name.data(), int32_t(name.size()), 0, "UTF-8"), kOk);
    // An encoded word inside quotes is not decoded by readers: the RFC 2231 form instead.
    EXPECT_EQ(bytesOf(out), "Content-Type: text/plain;\r\n name*=UTF-8''Gr%C3%BC%C3%9Fe.txt");
    out.clear();
    const std::string longName = repeat("\xC3\xA4", 30) + " x.pdf";
    ASSERT_EQ(encodeHeaderParameter(out, "filename", longName.data(), int32_t(longName.size()), 0, "UTF-8"),
              kOk);
    EXPECT_EQ(bytesOf(out),
              "\r\n filename*0*=UTF-8''" + repeat("%C3%A4", 9) + ";\r\n filename*1*=" + repeat("%C3%A4", 10) +
                  ";\r\n filename*2*=" + repeat("%C3%A4", 10) + ";\r\n filename*3*=%C3%A4%20x.pdf");
    out.clear();
    ASSERT_EQ(encodeHeaderParameter(out, "name", "a b.txt", 7, 0, "UTF-8"), kOk);
    EXPECT_EQ(bytesOf(out), " name=\"a b.txt\"");
    out.clear();
    ASSERT_EQ(encodeHeaderParameter(out, "name", name.data(), int32_t(name.size()), 0, ""), kOk);
    EXPECT_EQ(bytesOf(out), " name=\"" + name + "\"");

    // Japanese mode: a first chunk of more than 35 bytes, later chunks of 46, then the rest.
    const std::string forty = repeat(kNihonSjis, 20);  // 40 kanji, 80 bytes
    out.clear();
    ASSERT_EQ(encodeHeaderParameter(out, "filename", forty.data(), 80, 1, ""), kOk);
    const std::string text = bytesOf(out);
    ASSERT_EQ(text.rfind("\r\n\tfilename=\"", 0), 0u);
    ASSERT_EQ(text.back(), '"');
    const auto chunks = split(text.substr(13, text.size() - 14), "\r\n\t");
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(sjisOfWords(chunks[0]).size(), 36u);
    EXPECT_EQ(sjisOfWords(chunks[1]).size(), 44u);
    std::string rest = repeat(kNihonSjis, 30);  // 120 bytes: 36, 46, then 38
    out.clear();
    ASSERT_EQ(encodeHeaderParameter(out, "f", rest.data(), 120, 1, ""), kOk);
    const std::string longer = bytesOf(out);
    const auto three = split(longer.substr(6, longer.size() - 7), "\r\n\t");
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(sjisOfWords(three[0]).size(), 36u);
    EXPECT_EQ(sjisOfWords(three[1]).size(), 46u);
    EXPECT_EQ(sjisOfWords(three[2]).size(), 38u);
}

TEST(HeaderDecoding, EncodedWords) {
    struct Case {
        const char* name;
        std::string in;
        int32_t target;
        std::string out;
    } cases[] = {
        {"B word and the text after it", "=?UTF-8?B?SsO2cmc=?= <a@x>", 65001, "J\xC3\xB6rg <a@x>"},
        {"Q word with underscores, Latin-1 to UTF-8", "=?iso-8859-1?q?J=F6rg_x?=", 65001, "J\xC3\xB6rg x"},
        {"white space between words goes", "=?UTF-8?B?YQ==?= \r\n =?UTF-8?Q?b?=", 65001, "ab"},
        {"white space after a final word goes, before one stays", "x =?UTF-8?B?YQ==?=  ", 65001, "x a"},
        {"unknown encoding copied", "=?UTF-8?X?abc?= y", 65001, "=?UTF-8?X?abc?= y"},
        {"missing ?= copied", "=?UTF-8?B?YQ==", 65001, "=?UTF-8?B?YQ=="},
        {"missing encoding copied", "a=?b c", 65001, "a=?b c"},
        {"broken base64 is read leniently", "=?UTF-8?B?Y*Q=?=", 65001, "a"},
        {"charset outside the table left unconverted", "=?X-UNKNOWN?B?5A==?=", 65001, "\xE4"},
        {"no target keeps the bytes", "=?ISO-8859-1?Q?=E4?=", -1, "\xE4"},
        {"Shift_JIS to UTF-8", "=?shift_jis?B?" + b64(kNihonSjis) + "?=", 65001, "\xE6\x97\xA5\xE6\x9C\xAC"},
        {"ISO-2022-JP to Shift-JIS", jisWord(kNihonJis), 932, kNihonSjis},
        {"a code page this system cannot convert keeps the bytes", "=?x-mac-thai?B?oQ==?=", 65001, "\xA1"},
        {"plain text", "no words here", 65001, "no words here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer text;
        setBytes(text, c.in);
        ASSERT_EQ(decodeEncodedWords(text, c.target), kOk);
        EXPECT_EQ(toHex(bytesOf(text)), toHex(c.out));
    }
    // A word far beyond any fixed buffer comes back whole.
    const std::string umlauts = repeat("\xC3\xA4", 2000);
    StringBuffer text;
    setBytes(text, word("ISO-8859-1", std::string(2000, '\xE4')) + " " + word("UTF-8", umlauts));
    ASSERT_EQ(decodeEncodedWords(text, 65001), kOk);
    EXPECT_EQ(bytesOf(text), umlauts + umlauts);
}

TEST(HeaderDecoding, ExtendedParameters) {
    struct Case {
        const char* name;
        std::string in;
        int32_t target;
        int32_t codePageIn;
        std::string out;
        int32_t codePageOut;
    } cases[] = {
        {"charset and language", "utf-8'en'%C3%A4rger.txt", 65001, -1, "\xC3\xA4rger.txt", 65001},
        {"Latin-1 to UTF-8", "iso-8859-1''%E4%e4", 65001, -1, "\xC3\xA4\xC3\xA4", 28591},
        {"no charset: the in/out code page", "%E4b", 65001, 28591,
         "\xC3\xA4"
         "b",
         28591},
        {"unknown charset, no code page: bytes kept", "x-foo''%E4", 65001, -1, "\xE4", -1},
        {"unknown charset uses the in/out code page", "x-foo''%E4", 65001, 28591, "\xC3\xA4", 28591},
        {"no target", "utf-8''%E4", -1, -1, "\xE4", 65001},
        {"a pair that is not hexadecimal gives 255; a cut one stays", "%4Gx%4", -1, -1, "\xFFx%4", -1},
        {"one quote only: all of it is the value", "it's", -1, -1, "it's", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StringBuffer text;
        setBytes(text, c.in);
        int32_t codePage = c.codePageIn;
        ASSERT_EQ(decodeExtendedParameter(text, c.target, codePage), kOk);
        EXPECT_EQ(toHex(bytesOf(text)), toHex(c.out));
        EXPECT_EQ(codePage, c.codePageOut);
    }
}
