// Python's html.parser as an independent reading of HTML mode, over a generated corpus of the markup mail
// bodies hold: elements in any letter case, quoted, unquoted and bare attributes, void and self-closed
// elements, script code holding "<" and end tags, comments holding "--", a doctype, and text with stray "<"
// and
// ">". Both must see the same tags, attributes, comments and declarations in the same order, and the same
// text between them (the tokenizer's characters and ignorable whitespace together), names compared in lower
// case.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "components/mail/markup_tokenizer.h"
#include "tests/support/temp_dir.h"

using dorvane::components::MarkupReceiver;
using dorvane::components::MarkupTokenizer;

namespace {

// Generates HTML of the kind mail bodies carry, runs Python's html.parser over it through a small
// script, and checks that the tokenizer in HTML mode reports the same event sequence. The script
// and HtmlLog both write each event as one letter (S, E, T, C, D) followed by its text, and both
// merge neighbouring text events and join events with the 0x1f byte. The script decodes and
// re-encodes as Latin-1, so each byte maps to one character and back unchanged. Each document is
// fed whole, and its escaped joined string must equal the script's line for that file.
const char* kHtmlParserOracle = R"PY(
import os, sys
from html.parser import HTMLParser

def escape(s):
    return s.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")

class Log(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=False)
        self.events = []
    def add(self, e):
        if e.startswith("T") and self.events and self.events[-1].startswith("T"):
            self.events[-1] += e[1:]
        else:
            self.events.append(e)
    def handle_starttag(self, tag, attrs):
        self.add("S" + tag + "".join(" %s=%s" % (n, v if v is not None else "") for n, v in attrs))
    def handle_endtag(self, tag): self.add("E" + tag)
    def handle_data(self, data): self.add("T" + data)
    def handle_comment(self, data): self.add("C" + data)
    def handle_decl(self, data): self.add("D" + data)

folder = sys.argv[1]
for name in sorted(os.listdir(folder)):
    log = Log()
    log.feed(open(os.path.join(folder, name), "rb").read().decode("latin-1"))
    log.close()
    sys.stdout.buffer.write((name + "\t" + escape("\x1f".join(log.events)) + "\n").encode("latin-1"))
)PY";

// Mirrors the script's escape, so lines hold no raw newline or tab. Doubling backslashes keeps a
// real newline apart from the two characters "\n" in text.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out;
}

// The cast keeps bytes above 0x7f from reaching std::tolower as negative values.
std::string lower(std::string s) {
    for (char& c : s) c = char(std::tolower(uint8_t(c)));
    return s;
}

// Keeps a reference to the tokenizer because attribute names and values are read from it during
// startElement, so the tokenizer must outlive the log. Characters and ignorable whitespace both
// become T events, since html.parser reports all text, blanks included, as data.
class HtmlLog : public MarkupReceiver {
  public:
    explicit HtmlLog(const MarkupTokenizer& t) : t_(t) {}
    std::string joined() const {
        std::string s;
        for (size_t i = 0; i < events_.size(); ++i) s += (i ? "\x1f" : "") + events_[i];
        return s;
    }

    int32_t characters(const char* text, int32_t length) noexcept override {
        return add("T" + std::string(text, size_t(length)));
    }
    int32_t ignorableWhitespace(const char* text) noexcept override { return add("T" + std::string(text)); }
    int32_t comment(const char* text) noexcept override { return add("C" + std::string(text)); }
    int32_t declaration(const char* text) noexcept override { return add("D" + std::string(text)); }
    // Names are lower-cased, and each attribute is written as " name=value" in the script's
    // format. A bare attribute reaches the script as None and is printed there with an empty
    // value.
    int32_t startElement(const char*, const char*, const char* name, bool) noexcept override {
        std::string e = "S" + lower(name);
        for (int32_t i = 0; i < t_.attributeCount(); ++i)
            e += " " + lower(t_.attributeQualifiedName(i)) + "=" + t_.attributeValue(i);
        return add(e);
    }
    int32_t endElement(const char*, const char*, const char* name, bool) noexcept override {
        return add("E" + lower(name));
    }

  private:
    // Appends text to a preceding text event, so it does not matter how the tokenizer splits text
    // among characters and whitespace callbacks. For example, "a", " " and "b" become the single
    // entry "Ta b".
    int32_t add(std::string e) {
        if (e[0] == 'T' && !events_.empty() && events_.back()[0] == 'T') {
            events_.back() += e.substr(1);
        } else {
            events_.push_back(std::move(e));
        }
        return 0;
    }
    const MarkupTokenizer& t_;
    std::vector<std::string> events_;
};

class HtmlWriter {
  public:
    explicit HtmlWriter(uint32_t seed) : random_(seed) {}

    std::string document() {
        out_.clear();
        if (pick(2)) out_ += pick(2) ? "<!DOCTYPE html>\n" : "<!doctype HTML>";
        element(0);
        text();
        return out_;
    }

  private:
    int pick(int n) { return int(random_() % uint32_t(n)); }
    template <size_t N>
    const char* oneOf(const char* const (&items)[N]) {
        return items[pick(int(N))];
    }
    // One name in three becomes all upper case. Of the rest, one in four gets only its first
    // letter raised, so "div" may become "DIV" or "Div".
    std::string anyCase(std::string s) {
        if (pick(3) == 0)
            for (char& c : s) c = char(std::toupper(uint8_t(c)));
        else if (pick(4) == 0)
            s[0] = char(std::toupper(uint8_t(s[0])));
        return s;
    }

    // Holds a stray "<" before a blank or digit, a ">" in text, comments with "--" inside, and the
    // single Latin-1 byte 0xe9.
    void text() {
        static const char* const kText[] = {"",          "",         "hello",         " ",
                                            "\n  ",      "a < b",    "1<2",           "x > y",
                                            "tab\there", "caf\xe9 ", "<!-- note -->", "<!-- a -- b -->",
                                            "<!--x-y-->"};
        out_ += oneOf(kText);
    }

    // Each name appears with probability 1/3, and one in five of those has no value. A value goes
    // unquoted only when it is nonempty and has no blank or quote. lastBare_ is reset for each new
    // name, so it describes only the final attribute.
    void attributes() {
        static const char* const kNames[] = {"class", "id", "href", "src", "alt", "data-x", "hidden"};
        lastBare_ = false;
        static const char* const kValues[] = {"x", "a b", "", "x/y", "it's", "say \"hi\"", "1", "#top"};
        for (const char* n : kNames) {
            if (pick(3)) continue;
            out_ += (pick(5) ? " " : "\n  ") + anyCase(n);
            lastBare_ = false;
            if (pick(5) == 0) continue;  // no value
            const std::string value = oneOf(kValues);
            out_ += pick(5) ? "=" : " = ";
            const bool bare = !value.empty() && value.find_first_of(" '\"") == std::string::npos;
            if (bare && pick(2)) {
                out_ += value;
                lastBare_ = true;
            } else {
                const char q = value.find('"') != std::string::npos    ? '\''
                               : value.find('\'') != std::string::npos ? '"'
                               : pick(2)                               ? '"'
                                                                       : '\'';
                out_ += q + value + q;
            }
        }
    }

    void element(int depth) {
        static const char* const kElements[] = {"p", "b", "i", "div", "span", "a", "td", "table", "li"};
        static const char* const kVoid[] = {"br", "img", "input", "hr"};
        static const char* const kScripts[] = {"<script>if (a<b) x = \"</b>\";</script>",
                                               "<SCRIPT type='t'>document.write('<p>')</SCRIPT>",
                                               "<script>\n</script>"};
        // Depth 4 forces kind 9, a void element, which ends the recursion. Otherwise one element
        // in ten is a script, two are void, and seven are ordinary containers.
        const int kind = depth < 4 ? pick(10) : 9;
        if (kind == 0) {
            out_ += oneOf(kScripts);
            return;
        }
        if (kind >= 8) {
            out_ += "<" + anyCase(oneOf(kVoid));
            attributes();
            // A bare value right before "/>" is where the two readings part on purpose: the tokenizer takes
            // the slash as the end of the element, as "<a href=x/>" shows in the HTML table.
            out_ += pick(3) ? ">" : pick(2) && !lastBare_ ? "/>" : " />";
            return;
        }
        const std::string name = oneOf(kElements);
        out_ += "<" + anyCase(name);
        attributes();
        out_ += ">";
        // Up to three children follow, each after a run of text. The end tag gets its own random
        // case, so "<Div>" may close with "</DIV>", which the lower-cased comparison accepts.
        for (int i = pick(4); i > 0; --i) {
            text();
            element(depth + 1);
        }
        text();
        out_ += "</" + anyCase(name) + ">";
    }

    std::mt19937 random_;
    std::string out_;
    bool lastBare_ = false;  // the last attribute written has an unquoted value
};

TEST(MarkupHtmlOracle, SameReadingAsPythonsHtmlParser) {
    velmora_test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "docs");
    std::map<std::string, std::string> docs;
    HtmlWriter writer(59);
    for (int i = 0; i < 200; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "doc%03d.html", i);
        docs[name] = writer.document();
        std::ofstream(dir.path() / "docs" / name, std::ios::binary) << docs[name];
    }
    std::ofstream(dir.file("oracle.py")) << kHtmlParserOracle;
    const std::string command = "python3 " + dir.file("oracle.py") + " " + (dir.path() / "docs").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);

    int compared = 0;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        const std::string name = line.substr(0, tab);
        const std::string& doc = docs[name];
        SCOPED_TRACE(name + "\n" + doc);
        MarkupTokenizer t;
        // These are the settings the mail component uses for HTML.
        t.setXmlMode(false);
        t.setHtmlComments(true);
        HtmlLog log(t);
        t.setReceiver(&log);
        // Every generated document must be accepted in one call and must end in a valid state.
        ASSERT_EQ(t.feed(doc.data(), int32_t(doc.size())), 0);
        ASSERT_EQ(t.endDocument(false), 0);
        EXPECT_EQ(escape(log.joined()), line.substr(tab + 1));
        ++compared;
    }
    // The script must have answered with 200 lines, one per document.
    EXPECT_EQ(compared, 200);
}

}  // namespace
