// XML mode: namespaces, element balance, the end check, the limits, errors and the document tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/mail/markup_tokenizer.h"
#include "tests/components/mail/markup_recorder.h"

using dorvane::components::MarkupTokenizer;
using velmora_test::MarkupRecorder;

namespace {

using Events = std::vector<std::string>;

// These cases run in the default XML mode with the given tolerance flags; the recorder writes
// names as qualified(local){uri}. A prefix mapping is reported before the start tag that declares
// it and removed before that element's end report, including for empty elements. Attributes are
// reported by local name, the xmlns declarations are not among them, and the xml prefix is bound
// without a declaration. Flag 2 turns an unknown element prefix into warning 202 and flag 1 an
// unknown attribute prefix into warning 203; the element then gets no URI.
TEST(MarkupXml, Namespaces) {
    struct NsCase {
        const char* name;
        const char* input;
        int32_t flags;
        Events events;
    } cases[] = {
        {"prefix mappings popped at their depth",
         "<a xmlns:p='urn:p'><p:b xmlns='urn:d'><c/></p:b><p:d/></a>",
         4 | 8,
         {"ns+:p=urn:p", "start:a", "ns+:=urn:d", "start:p:b(b){urn:p}", "start:c{urn:d}/", "end:c{urn:d}/",
          "ns-:", "end:p:b(b){urn:p}", "start:p:d(d){urn:p}/", "end:p:d(d){urn:p}/", "ns-:p", "end:a"}},
        {"declaration on the element itself and attributes",
         "<p:a xmlns:p=\"u\" p:x='1' y='2' xml:lang='en'/>",
         4 | 8,
         {"ns+:p=u", "start:p:a(a){u}[x=1 y=2 lang=en]/", "ns-:p", "end:p:a(a){u}/"}},
        {"inner declaration hides the outer one",
         "<p:a xmlns:p='1'><p:b xmlns:p='2'/><p:c/></p:a>",
         4 | 8,
         {"ns+:p=1", "start:p:a(a){1}", "ns+:p=2", "start:p:b(b){2}/", "ns-:p", "end:p:b(b){2}/",
          "start:p:c(c){1}/", "end:p:c(c){1}/", "ns-:p", "end:p:a(a){1}"}},
        {"xml prefix needs no declaration",
         "<xml:a/>",
         4 | 8,
         {"start:xml:a(a){http://www.w3.org/XML/1998/namespace}/",
          "end:xml:a(a){http://www.w3.org/XML/1998/namespace}/"}},
        {"unknown element prefix as a warning",
         "<p:x>t</p:x>",
         2 | 4 | 8,
         {"warn:202 Unknown element prefix (can't find namespace): p", "start:p:x", "text:t", "end:p:x"}},
        {"unknown attribute prefix as a warning",
         "<a q:x='1'/>",
         1 | 4 | 8,
         {"warn:203 Unknown attribute prefix (can't find namespace): q", "start:a[x=1]/", "end:a/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MarkupTokenizer t;
        // The flags replace the defaults 4 | 8, so rows that add a tolerance repeat 4 and 8 to
        // keep them.
        t.setToleranceFlags(c.flags);
        MarkupRecorder r(t);
        // Streaming lastErrorText into the assertion puts the tokenizer's own message into any
        // failure output.
        EXPECT_EQ(t.feedText(c.input), 0) << t.lastErrorText();
        EXPECT_EQ(t.endDocument(false), 0) << t.lastErrorText();
        EXPECT_EQ(r.events, c.events);
    }
}

// The expected code comes from feedText, or from endDocument when feeding returned 0.
struct ErrorCase {
    const char* name;
    const char* input;
    int32_t flags;
    bool buildDom;
    int32_t code;  // from feeding, or else from endDocument
    const char* text;
};

// Errors 201 to 204 are raised while feeding. 205 (input ends inside a tag or comment) and 206 (an
// element still open) come from endDocument. 211 and 212 need buildDom. Each of them is checked
// with only the other tolerance bit set: 8 alone for two roots and 4 alone for text outside the
// root. lastErrorText for 201 to 203 adds the offending name, which errorText leaves out.
const ErrorCase kErrorCases[] = {
    {"unbalanced end tag", "<a></b>", 12, false, 201, "Unbalanced element tag: b"},
    {"end tag without a start", "</a>", 12, false, 201, "Unbalanced element tag: a"},
    {"unknown element prefix", "<p:x/>", 12, false, 202, "Unknown element prefix (can't find namespace): p"},
    {"prefix out of scope", "<a><b xmlns:p='u'/><p:c/></a>", 12, false, 202,
     "Unknown element prefix (can't find namespace): p"},
    {"unknown attribute prefix", "<a q:x='1'>", 12, false, 203,
     "Unknown attribute prefix (can't find namespace): q"},
    {"value missing before >", "<a b=>", 12, false, 204, "Invalid XML markup."},
    {"attributes in an end tag", "<a></a x>", 12, false, 204, "Invalid XML markup."},
    {"-- inside a comment", "<!-- a -- b -->", 12, false, 204, "Invalid XML markup."},
    {"input ends inside a tag", "<a/><b", 12, false, 205, "Invalid end state for parser."},
    {"input ends inside a comment", "<a/><!-- x", 12, false, 205, "Invalid end state for parser."},
    {"element left open", "<a><b></b>", 12, false, 206, "Document contains unbalanced elements."},
    {"two roots", "<a/><b/>", 8, true, 211, "Invalid XML: the document has more than one root element."},
    {"text before the root", "x<a/>", 4, true, 212,
     "Invalid XML: the document contains text outside the root element."},
    {"text after the root", "<a/>x", 4, true, 212,
     "Invalid XML: the document contains text outside the root element."},
    {"CDATA after the root", "<a/><![CDATA[x]]>", 4, true, 212,
     "Invalid XML: the document contains text outside the root element."},
};

// The returned code, lastErrorCode and lastErrorText must all agree for each row.
TEST(MarkupXml, Errors) {
    for (const auto& c : kErrorCases) {
        SCOPED_TRACE(c.name);
        MarkupTokenizer t;
        t.setToleranceFlags(c.flags);
        t.setBuildDom(c.buildDom);
        MarkupRecorder r(t);
        int32_t rc = t.feedText(c.input);
        if (rc == 0) rc = t.endDocument(false);
        EXPECT_EQ(rc, c.code);
        EXPECT_EQ(t.lastErrorCode(), c.code);
        EXPECT_STREQ(t.lastErrorText(), c.text);
    }
}

// Flag 4 lets a second root through and flag 8 text outside the root, even with a tree and
// endDocument(true); whitespace outside the root needs no flag at all.
TEST(MarkupXml, TolerancesLetThroughWhatTheyName) {
    struct Allowed {
        const char* input;
        int32_t flags;
    } cases[] = {{"<a/><b/>", 4}, {"x<a/>y", 8}, {" \n<a/>\n", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        MarkupTokenizer t;
        t.setBuildDom(true);
        t.setToleranceFlags(c.flags);
        EXPECT_EQ(t.feedText(c.input), 0) << t.lastErrorText();
        EXPECT_EQ(t.endDocument(true), 0) << t.lastErrorText();
    }
}

// A declaration and a comment give the tree no element: endDocument(false) accepts this, while
// endDocument(true) returns 210 with a text about missing markup. endDocument may be called twice
// here.
TEST(MarkupXml, TreeEndCheck) {
    MarkupTokenizer t;
    t.setBuildDom(true);
    ASSERT_EQ(t.feedText("<?xml version='1.0'?> <!-- none -->"), 0);
    EXPECT_EQ(t.endDocument(false), 0);  // no tree needed
    EXPECT_EQ(t.endDocument(true), 210);
    EXPECT_STREQ(t.lastErrorText(), "DOM tree unavailable: no XML markup was found in input text.");

    // Without buildDom, endDocument(true) also returns 210 even though an element was read, but
    // with the text that asks for BuildDOM.
    MarkupTokenizer noTree;
    ASSERT_EQ(noTree.feedText("<a/>"), 0);
    EXPECT_EQ(noTree.endDocument(true), 210);
    EXPECT_STREQ(noTree.lastErrorText(), "DOM tree unavailable (set BuildDOM to TRUE and reparse).");
}

// Once an error is recorded, later feeds and endDocument return the same code and make no further
// reports; only reset clears it.
TEST(MarkupXml, ErrorsStickUntilReset) {
    MarkupTokenizer t;
    t.setBuildDom(true);
    MarkupRecorder r(t);
    ASSERT_EQ(t.feedText("<a></b>"), 201);
    const size_t reported = r.events.size();
    EXPECT_EQ(t.feedText("</a>"), 201);
    EXPECT_EQ(t.endDocument(false), 201);
    EXPECT_EQ(r.events.size(), reported);
    EXPECT_STREQ(t.lastErrorText(), "Unbalanced element tag: b");

    // Settings survive the reset; state, error, tree and original text do not.
    t.reset();
    // After reset the error code is 0, the error text empty, the tree and the original text are
    // emptied, and buildDom keeps its value.
    EXPECT_EQ(t.lastErrorCode(), 0);
    EXPECT_STREQ(t.lastErrorText(), "");
    EXPECT_EQ(t.tree().elementCount(), 0);
    EXPECT_EQ(t.originalText().length(), 0);
    EXPECT_TRUE(t.buildDom());
    r.events.clear();
    ASSERT_EQ(t.feedText("<b>x</b>"), 0);
    // endDocument(true) succeeds because buildDom survived the reset.
    EXPECT_EQ(t.endDocument(true), 0);
    EXPECT_EQ(r.events, (Events{"start:b", "text:x", "end:b"}));
}

// A nonzero return from a receiver callback stops the tokenizer and becomes its return code. Codes
// that have a text of their own (200, 206) take that text, while 999 and 1 get the generic one.
// The ns+ row fails on the first report of all, before start:r.
TEST(MarkupXml, ReceiverCodesStopTheTokenizer) {
    struct StopCase {
        const char* on;
        int32_t code;
        const char* text;
    } cases[] = {{"start", 999, "xmlpimpl: unknown error"},
                 {"text", 200, "Out of memory."},
                 {"end", 1, "xmlpimpl: unknown error"},
                 {"ns+", 206, "Document contains unbalanced elements."}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.on);
        MarkupTokenizer t;
        MarkupRecorder r(t);
        r.failOn = c.on;
        r.failWith = c.code;
        EXPECT_EQ(t.feedText("<r xmlns='u'>x</r><after/>"), c.code);
        EXPECT_STREQ(t.lastErrorText(), c.text);
        // The recorder pushes the event before answering, so the failing report is the last event
        // and nothing after it, such as start:after/, was reported.
        EXPECT_NE(r.events.back(), "start:after/") << "reports went on after the error";
    }
}

// 256 is the most for open elements, for attributes on one element and for namespace declarations
// in scope; one more gives 200 with "Out of memory.". nested(n) writes n opening tags and then n
// closing tags.
TEST(MarkupXml, LimitsOf256) {
    auto nested = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "<e>";
        for (int i = 0; i < n; ++i) s += "</e>";
        return s;
    };
    auto attributes = [](int n) {
        std::string s = "<e";
        for (int i = 0; i < n; ++i) s += " a" + std::to_string(i) + "='v'";
        return s + "/>";
    };
    auto declarations = [](int n) {
        std::string s = "<e";
        for (int i = 0; i < n; ++i) s += " xmlns:p" + std::to_string(i) + "='u'";
        return s + "/>";
    };
    struct LimitCase {
        const char* name;
        std::string input;
        int32_t code;
    } cases[] = {
        {"256 open elements", nested(256), 0},      {"257 open elements", nested(257), 200},
        {"256 attributes", attributes(256), 0},     {"257 attributes", attributes(257), 200},
        {"256 declarations", declarations(256), 0}, {"257 declarations", declarations(257), 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MarkupTokenizer t;
        int32_t rc = t.feedText(c.input.c_str());
        // endDocument only runs when feeding succeeded, so the code checked is the first failure
        // either way.
        if (rc == 0) rc = t.endDocument(false);
        EXPECT_EQ(rc, c.code);
        if (c.code) {
            EXPECT_STREQ(t.lastErrorText(), "Out of memory.");
        }
    }
    // Declarations go out of scope with their element, so siblings may declare again and again.
    std::string siblings = "<r>";
    for (int i = 0; i < 300; ++i) siblings += "<e xmlns:p='u'/>";
    siblings += "</r>";
    MarkupTokenizer t;
    EXPECT_EQ(t.feedText(siblings.c_str()), 0);
    EXPECT_EQ(t.endDocument(false), 0);
}

// Each construct is reported once: a processing instruction without its "<?" and "?>", the DOCTYPE
// with its internal subset as one declaration, and CDATA as a section whose text ends at the first
// "]]>", so "a<b]]]]>" gives "a<b]]".
TEST(MarkupXml, MarkupReportedOnceWithItsText) {
    MarkupTokenizer t;
    MarkupRecorder r(t);
    ASSERT_EQ(t.feedText("<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY e 'x'>]><r><![CDATA[a<b]]]]><!--c-->"
                         "<?go now?></r>"),
              0);
    ASSERT_EQ(t.endDocument(false), 0);
    EXPECT_EQ(r.events, (Events{"pi:xml version=\"1.0\"", "decl:DOCTYPE r [<!ENTITY e 'x'>]", "start:r",
                                "section:CDATA:a<b]]", "comment:c", "pi:go now", "end:r"}));
}

// The tree records each element's name, namespace, parent, attributes, decoded text and byte
// offsets in the input. text(0) joins the element's own text, including CDATA, with &lt;, &amp;
// and numeric references decoded; the lone space between the last reference and <b> does not
// appear in it.
TEST(MarkupXml, TreeHoldsElementsTextsAndPositions) {
    MarkupTokenizer t;
    t.setBuildDom(true);
    const std::string doc =
        "<?xml version='1.0'?>\n<r xmlns='urn:r' id='1'>hi &lt;&#233;&amp;&#x41; <b x=\"2\">there</b>"
        "<![CDATA[<c>]]></r>\n";
    ASSERT_EQ(t.feed(doc.data(), int32_t(doc.size())), 0);
    ASSERT_EQ(t.endDocument(true), 0) << t.lastErrorText();
    const auto& tree = t.tree();
    ASSERT_EQ(tree.elementCount(), 2);
    EXPECT_EQ(tree.rootCount(), 1);
    EXPECT_TRUE(tree.hasSingleRoot());
    EXPECT_STREQ(tree.name(0), "r");
    EXPECT_STREQ(tree.namespaceUri(0), "urn:r");
    // b has no declaration of its own, so it shares r's default namespace index.
    EXPECT_EQ(tree.namespaceIndex(1), tree.namespaceIndex(0));
    EXPECT_EQ(tree.parent(1), 0);
    // -1 marks an element with no parent.
    EXPECT_EQ(tree.parent(0), -1);
    EXPECT_STREQ(tree.text(0), "hi <\xc3\xa9&A<c>");  // numeric references through the code page (UTF-8)
    EXPECT_STREQ(tree.text(1), "there");
    ASSERT_EQ(tree.attributeCount(0), 1);  // the xmlns declaration is no attribute
    EXPECT_STREQ(tree.attributeName(0, 0), "id");
    EXPECT_STREQ(tree.attributeValue(1, 0), "2");
    // The original text here equals the input byte for byte, references still undecoded.
    EXPECT_STREQ(t.originalText().data(), doc.c_str());
    // start and end are byte offsets into the input, end being one past the element's closing tag.
    auto source = [&](int32_t i) {
        return doc.substr(size_t(tree.start(i)), size_t(tree.end(i) - tree.start(i)));
    };
    EXPECT_EQ(source(1), "<b x=\"2\">there</b>");
    EXPECT_EQ(source(0).substr(0, 3), "<r ");
    EXPECT_EQ(source(0).substr(source(0).size() - 4), "</r>");
    // Reads outside the tree.
    EXPECT_STREQ(tree.name(2), "");
    EXPECT_EQ(tree.start(-1), -1);
    EXPECT_EQ(tree.attributeCount(7), 0);
}

// An empty element is closed at once, so b, which follows it, gets r as its parent. "<a/>" starts
// at offset 3 after "<r>", so its end is 7.
TEST(MarkupXml, EmptyElementsCloseInTheTree) {
    MarkupTokenizer t;
    t.setBuildDom(true);
    ASSERT_EQ(t.feedText("<r><a/>x<b></b></r>"), 0);
    ASSERT_EQ(t.endDocument(true), 0);
    ASSERT_EQ(t.tree().elementCount(), 3);
    EXPECT_EQ(t.tree().parent(2), 0);  // b is r's child, not a's
    EXPECT_STREQ(t.tree().text(0), "x");
    EXPECT_EQ(t.tree().end(1), 7);
}

}  // namespace

namespace {

// errorText is static and maps each code to a fixed message; 201 to 203 come without the name that
// lastErrorText adds, and 213, 0 and -1 all give the generic text.
TEST(MarkupXml, ErrorTexts) {
    const std::pair<int32_t, const char*> texts[] = {
        {200, "Out of memory."},
        {201, "Unbalanced element tag."},
        {202, "Unknown element prefix (can't find namespace)."},
        {203, "Unknown attribute prefix (can't find namespace)."},
        {204, "Invalid XML markup."},
        {205, "Invalid end state for parser."},
        {206, "Document contains unbalanced elements."},
        {207, "Invalid XPath."},
        {208, "No such child."},
        {209, "Top element does not match start of path."},
        {210, "DOM tree unavailable (set BuildDOM to TRUE and reparse)."},
        {211, "Invalid XML: the document has more than one root element."},
        {212, "Invalid XML: the document contains text outside the root element."},
        {213, "xmlpimpl: unknown error"},
        {214, "Subtree not available unless KeepOriginalText is set."},
        {306, "UTF-16 support not currently available."},
        {0, "xmlpimpl: unknown error"},
        {-1, "xmlpimpl: unknown error"},
    };
    for (const auto& [code, text] : texts) EXPECT_STREQ(MarkupTokenizer::errorText(code), text) << code;
}

// By default '$' and form feed are not name characters, so the name a ends at '$' and "$b\fc"
// becomes one attribute name. Adding '$' to the name characters gives the element a$b and the
// attribute "\fc". Adding form feed to the whitespace leaves the attribute c, and a form feed in
// content is reported as separate ignorable whitespace.
TEST(MarkupXml, ExtraWhitespaceAndNameCharacters) {
    struct ExtraCase {
        const char* whitespace;
        const char* nameChars;
        const char* input;
        Events events;
    } cases[] = {
        {"", "", "<a$b\fc='1'/>", {"start:a[$b\fc=1]/", "end:a/"}},
        {"", "$", "<a$b\fc='1'/>", {"start:a$b[\fc=1]/", "end:a$b/"}},
        {"\f", "$", "<a$b\fc='1'/>", {"start:a$b[c=1]/", "end:a$b/"}},
        {"\f", "", "<r>x\f<b/></r>", {"start:r", "text:x", "space:\f", "start:b/", "end:b/", "end:r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        MarkupTokenizer t;
        // Each setter returns 0, and an empty string adds nothing.
        ASSERT_EQ(t.setExtraWhitespace(c.whitespace), 0);
        ASSERT_EQ(t.setExtraNameChars(c.nameChars), 0);
        MarkupRecorder r(t);
        ASSERT_EQ(t.feedText(c.input), 0) << t.lastErrorText();
        EXPECT_EQ(r.events, c.events);
    }
}

// With a tree, numeric references are converted through the code page: 0 writes UTF-8 and 28591
// writes E9 as one byte. The references to 0, D800 and 65536, an empty hex reference, one with a
// stray letter, an unknown name and a name in the wrong case all stay in the text exactly as
// written.
TEST(MarkupXml, NumericReferencesGoThroughTheCodePage) {
    struct PageCase {
        int32_t codePage;
        const char* input;
        const char* text;
    } cases[] = {
        {0, "<r>&#233;&#x20AC;</r>", "\xc3\xa9\xe2\x82\xac"},
        {28591, "<r>&#233;</r>", "\xe9"},
        {0, "<r>&#0;&#xD800;&#65536;&#x;&#12a;</r>", "&#0;&#xD800;&#65536;&#x;&#12a;"},  // left as they are
        {0, "<r>&bogus;&LT;</r>", "&bogus;&LT;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        MarkupTokenizer t;
        t.setBuildDom(true);
        t.setCodePage(c.codePage);
        ASSERT_EQ(t.feedText(c.input), 0) << t.lastErrorText();
        ASSERT_EQ(t.endDocument(true), 0);
        EXPECT_STREQ(t.tree().text(0), c.text);
    }
}

}  // namespace
