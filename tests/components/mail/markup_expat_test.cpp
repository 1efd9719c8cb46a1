// Python's expat as an independent XML parser: a generated corpus of well-formed documents (namespaces,
// attributes, entities, comments, instructions, CDATA, odd spacing) and of documents broken by a missing or
// misnamed end tag. Where expat accepts, the element names and namespace URIs must be the same, in the same
// order; where expat finds a mismatched or unclosed element, the tokenizer must answer 201 or 206.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "components/mail/markup_tokenizer.h"
#include "tests/support/temp_dir.h"

using dorvane::components::MarkupReceiver;
using dorvane::components::MarkupTokenizer;

namespace {

// Writes a generated corpus of XML documents, runs Python's expat over them through a small
// script, and compares each verdict with the tokenizer fed the same bytes in random chunks.
// CorpusWriter builds each document and records where its end tags sit. From that record the test
// makes a broken twin by erasing one end tag or renaming it. ElementLog turns the tokenizer's
// element callbacks into the same "S|uri|local" text the script prints. Accepted documents must
// give identical event strings, and documents expat finds unbalanced must make the tokenizer fail.
const char* kExpatOracle = R"PY(
import os, sys, xml.parsers.expat
from xml.parsers.expat import errors
folder = sys.argv[1]
for name in sorted(os.listdir(folder)):
    data = open(os.path.join(folder, name), "rb").read()
    parser = xml.parsers.expat.ParserCreate(namespace_separator="|")
    events = []
    split = lambda n: n if "|" in n else "|" + n
    parser.StartElementHandler = lambda n, a: events.append("S|" + split(n))
    parser.EndElementHandler = lambda n: events.append("E|" + split(n))
    try:
        parser.Parse(data, True)
        print(name, "OK", " ".join(events))
    except xml.parsers.expat.ExpatError as e:
        print(name, "ERR", errors.messages[e.code])
)PY";

// Writes each event as "S|" or "E|", then the uri, "|" and the local name. An element without a
// namespace gives "S||a", which is the shape the script's split lambda produces by putting "|"
// before names that carry no separator. Returning 0 lets tokenizing continue.
class ElementLog : public MarkupReceiver {
  public:
    std::string events;
    int32_t startElement(const char* uri, const char* local, const char*, bool) noexcept override {
        add("S|", uri, local);
        return 0;
    }
    int32_t endElement(const char* uri, const char* local, const char*, bool) noexcept override {
        add("E|", uri, local);
        return 0;
    }

  private:
    // A blank goes only between events, so the whole string matches the script's " ".join output,
    // with no leading or trailing blank.
    void add(const char* kind, const char* uri, const char* local) {
        if (!events.empty()) events += ' ';
        events += kind + std::string(uri) + "|" + local;
    }
};

// A random well-formed document; `endTags` gets the place of every end tag ([start, length], the root's
// last).
class CorpusWriter {
  public:
    explicit CorpusWriter(uint32_t seed) : random_(seed) {}

    // endTags must outlive the call, since element() pushes through the stored pointer. Only a
    // newline or a processing instruction may follow the root, and both are legal after it.
    std::string document(std::vector<std::pair<size_t, size_t>>& endTags) {
        out_.clear();
        endTags_ = &endTags;
        if (pick(2)) out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        if (pick(3) == 0) out_ += "<!DOCTYPE root>\n";
        if (pick(3) == 0) out_ += "<!-- before -->";
        element(0, {});
        if (pick(2)) out_ += pick(2) ? "\n" : "<?after it?>\n";
        return out_;
    }

  private:
    int pick(int n) { return int(random_() % uint32_t(n)); }
    template <size_t N>
    const char* oneOf(const char* const (&items)[N]) {
        return items[pick(int(N))];
    }

    // prefixes is taken by value, so a prefix declared here is in scope for this element and its
    // descendants but not for its siblings or parent. Names use only declared prefixes, so expat
    // never meets an unbound one. The find keeps each prefix listed once. A default namespace
    // needs no tracking, because unprefixed names are always allowed.
    void element(int depth, std::vector<std::string> prefixes) {
        static const char* const kNames[] = {"a", "b", "item", "x-y", "c.d", "_u", "n1", "root"};
        std::string declarations;
        if (pick(4) == 0) declarations += " xmlns='urn:d" + std::to_string(pick(3)) + "'";
        for (const char* p : {"p", "q"}) {
            if (pick(4) == 0) {
                declarations += std::string(" xmlns:") + p + "=\"urn:" + p + std::to_string(pick(3)) + "\"";
                if (std::find(prefixes.begin(), prefixes.end(), p) == prefixes.end()) prefixes.push_back(p);
            }
        }
        std::string name = oneOf(kNames);
        if (!prefixes.empty() && pick(2)) name = prefixes[size_t(pick(int(prefixes.size())))] + ":" + name;
        out_ += "<" + name + declarations + attributes(prefixes);
        // One element in five closes itself and records no end tag, so a self-closed root leaves
        // endTags empty.
        if (pick(5) == 0) {
            out_ += pick(2) ? "/>" : " />";
            return;
        }
        out_ += ">";
        // Elements at depth 4 get no children, which limits nesting to five levels.
        const int children = depth < 4 ? pick(4) : 0;
        for (int i = 0; i < children; ++i) {
            content();
            element(depth + 1, prefixes);
        }
        content();
        // The end tag is recorded after all the children's end tags, so the root's is last. A
        // blank before ">" is legal in an XML end tag.
        const size_t at = out_.size();
        out_ += "</" + name + (pick(4) ? ">" : " >");
        endTags_->push_back({at, out_.size() - at});
    }

    // Each candidate attribute appears with probability 1/3. xml:lang needs no declaration,
    // because the xml prefix is bound by XML itself. "p:at" and "q:bt" appear only for prefixes in
    // scope, and each at most once.
    std::string attributes(const std::vector<std::string>& prefixes) {
        static const char* const kValues[] = {"1", "a b", "x&amp;y", "&lt;&#65;", "it's", "say \"hi\"", ""};
        std::vector<std::string> names = {"id", "class", "xml:lang"};
        for (const auto& p : prefixes) names.push_back(p + (p == "p" ? ":at" : ":bt"));
        std::string s;
        for (const auto& n : names) {
            if (pick(3)) continue;
            const std::string value = oneOf(kValues);
            const char quote = value.find('"') != std::string::npos    ? '\''
                               : value.find('\'') != std::string::npos ? '"'
                               : pick(2)                               ? '"'
                                                                       : '\'';
            s += (pick(4) ? " " : "\n ") + n + (pick(4) ? "=" : " = ") + quote + value + quote;
        }
        return s;
    }

    void content() {
        // The two empty strings make empty content twice as likely as any other fragment. The
        // CDATA section holds "<", "&" and "]] ", which would be markup outside it.
        static const char* const kContent[] = {"",
                                               "",
                                               "hello",
                                               " ",
                                               "\n  ",
                                               "a &amp; b",
                                               "&#233;&#x20AC;",
                                               "x&gt;y",
                                               "<!-- note -->",
                                               "<?pi some data?>",
                                               "<![CDATA[ <x> & ]] ]]>",
                                               "caf\xc3\xa9"};
        out_ += oneOf(kContent);
    }

    std::mt19937 random_;
    std::string out_;
    std::vector<std::pair<size_t, size_t>>* endTags_ = nullptr;
};

struct Verdict {
    int32_t code = 0;
    std::string events;
};

// Chunks of 1 to 17 bytes split tokens across calls. Feeding stops at the first nonzero code, and
// endDocument runs only if every chunk was accepted. The caller's shared chunks generator splits
// each document differently but reproducibly.
Verdict tokenize(const std::string& doc, std::mt19937& chunks) {
    MarkupTokenizer t;
    ElementLog log;
    t.setReceiver(&log);
    t.setEncoding("UTF-8");
    Verdict v;
    for (size_t at = 0; at < doc.size() && v.code == 0;) {
        const size_t n = std::min(doc.size() - at, size_t(1 + chunks() % 17));
        v.code = t.feed(doc.data() + at, int32_t(n));
        at += n;
    }
    if (v.code == 0) v.code = t.endDocument(false);
    v.events = log.events;
    return v;
}

TEST(MarkupExpat, SameElementsAsExpat) {
    velmora_test::TempDir dir;
    std::filesystem::create_directory(dir.path() / "docs");
    std::map<std::string, std::string> docs;
    std::map<std::string, bool> broken;
    CorpusWriter writer(20261213);
    std::mt19937 mutate(7);
    for (int i = 0; i < 150; ++i) {
        std::vector<std::pair<size_t, size_t>> endTags;
        const std::string doc = writer.document(endTags);
        char name[32];
        std::snprintf(name, sizeof name, "doc%03d.xml", i);
        docs[name] = doc;
        broken[name] = false;
        // A root that closed itself has no end tag to break, so that document gets no twin.
        if (endTags.empty()) continue;
        // The same document with one end tag left out, or its name changed.
        const auto [at, length] = endTags[mutate() % endTags.size()];
        std::string variant = doc;
        // Erasing leaves an element unclosed, while "</zz>" always mismatches, because no
        // generated element is named zz.
        if (mutate() % 2) {
            variant.erase(at, length);
        } else {
            variant.replace(at, length, "</zz>");
        }
        std::snprintf(name, sizeof name, "doc%03d-broken.xml", i);
        docs[name] = variant;
        broken[name] = true;
    }
    for (const auto& [name, doc] : docs) std::ofstream(dir.path() / "docs" / name, std::ios::binary) << doc;
    std::ofstream(dir.file("oracle.py")) << kExpatOracle;

    const std::string command = "python3 " + dir.file("oracle.py") + " " + (dir.path() / "docs").string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ASSERT_EQ(::pclose(pipe), 0);

    std::mt19937 chunks(11);
    int accepted = 0, unbalanced = 0, lines = 0;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        ++lines;
        // For "doc001.xml OK S||a E||a" this gives the name "doc001.xml", the verdict "OK" and the
        // rest "S||a E||a". After ERR, the rest is expat's message.
        const size_t a = line.find(' '), b = line.find(' ', a + 1);
        const std::string name = line.substr(0, a);
        const std::string verdict =
            line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        const std::string rest = b == std::string::npos ? "" : line.substr(b + 1);
        SCOPED_TRACE(name + "\n" + docs[name]);
        const Verdict ours = tokenize(docs[name], chunks);
        if (verdict == "OK") {
            EXPECT_FALSE(broken[name]);
            ++accepted;
            EXPECT_EQ(ours.code, 0);
            EXPECT_EQ(ours.events, rest);
        } else if (rest == "mismatched tag" || rest == "no element found" || rest == "unclosed token") {
            ++unbalanced;
            EXPECT_TRUE(ours.code == 201 || ours.code == 206) << ours.code;
        } else {
            ADD_FAILURE() << "expat: " << rest;  // the corpus is meant to hold nothing else
        }
    }
    // Every file must have been answered, all 150 generated documents must have been accepted, and
    // more than 100 twins must have been seen as unbalanced.
    EXPECT_EQ(lines, int(docs.size()));
    EXPECT_EQ(accepted, 150);
    EXPECT_GT(unbalanced, 100);
}

}  // namespace
