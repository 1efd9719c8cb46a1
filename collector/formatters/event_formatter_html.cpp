/*
 * Builds the HTML pieces that both layouts share: the hex dump kept for a record, the row end, and
 * a footer listing each agent's status and version. It also holds free functions that escape text,
 * turn lines into "<br>"-ended HTML, and write the legacy or modern document heads, the legacy
 * cells and the legacy ends. htmlLines is the common step: every multi-line text passes through
 * it, so each output line ends in "<br>\r\n", and getFooter tests for that ending. The builders
 * insert their arguments as given, so callers escape agent values first.
 */
#include "collector/formatters/event_formatter_html.h"

#include "common/string_helpers.h"

namespace dorvane::velmora {
namespace {

// Font wrapper opened by getFooter and htmlCenteredNote; each of them closes it with
// "</font></center>".
const char kFooterFont[] =
    "<center><font style=\"font-family:Segoe UI,Tahoma,Arial;font-size:12px;color:#848484\">";

}  // namespace

// The HTML hex dump goes straight into binaryText_, which both layouts insert without escaping.
void EventFormatterHtml::setBinaryData(const std::string& bytes) { binaryText_ = hexDump(bytes, 1); }

std::string EventFormatterHtml::getRowSuffix() { return "</tr>\r\n"; }

// Whether entities are escaped and blanks become "&nbsp;" follows the settings held in escapeHtml_
// and keepSpaces_.
std::string EventFormatterHtml::escapedMessage() const {
    return htmlLines(message_, escapeHtml_, keepSpaces_);
}

std::string EventFormatterHtml::getFooter(const std::string& text) {
    std::string out;
    // The configured text is not escaped; its lines only get "<br>" breaks.
    if (!text.empty()) out += "<span class=\"footer\">" + htmlLines(text, false, false) + "</span>";
    // With neither statuses nor versions, the footer is only the optional text and the document
    // end, with no font block.
    if (agentStatuses_.empty() && agentVersions_.empty()) return out + "</body></html>\r\n";

    out += kFooterFont;
    // Writes one host: its bold name when several hosts are listed, then its status and version
    // lines, then breaks. Status and version are escaped first and then split without escaping, so
    // entities are not escaped twice.
    auto hostBlock = [&](const std::string& host, const std::string* status, bool named) {
        if (named) out += "<b>" + htmlEscape(host) + "</b><br>";
        if (status) out += htmlLines(htmlEscape(*status), false, false);
        const std::string version = agentVersionLine(host);
        if (!version.empty()) out += htmlLines(htmlEscape(version), false, false);
        // htmlLines output ends in "<br>\r\n", so one more "<br>" gives a blank line; if nothing
        // followed the name, two are needed. Example: status "Running" yields "Running<br>\r\n",
        // then "<br>".
        if (named) out += endsWith(out, "<br>\r\n") ? "<br>" : "<br><br>";
    };
    // When statuses exist, only hosts with a status are listed, and their versions appear inside
    // their blocks; a host with a version but no status is not shown.
    if (!agentStatuses_.empty()) {
        // A single host is written without its name.
        const bool named = agentStatuses_.size() > 1;
        for (const auto& [host, status] : agentStatuses_) hostBlock(host, &status, named);
    } else {
        const bool named = agentVersions_.size() > 1;
        // hostBlock may add entries to agentVersions_ only for hosts it lacks; iterate over a copy of the
        // keys.
        std::vector<std::string> hosts;
        for (const auto& entry : agentVersions_) hosts.push_back(entry.first);
        for (const auto& host : hosts) hostBlock(host, nullptr, named);
    }
    return out + "</font></center>\r\n</body></html>\r\n";
}

std::string htmlEscape(const std::string& text) {
    std::string out;
    // Reserving the input size avoids regrowth when nothing needs escaping; each entity adds 3 to
    // 5 bytes. Bytes are copied one by one, so UTF-8 sequences pass through unchanged.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string htmlLines(const std::string& text, bool escape, bool keepSpaces) {
    std::string out;
    for (std::string line : splitString(text, "\n")) {
        // Drops the CR of a CRLF pair, so "a\r\nb" yields "a<br>\r\nb<br>\r\n".
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (escape) {
            // Escaping must come before the "&nbsp;" swap, or the "&" of each "&nbsp;" would
            // become "&amp;". Blanks are kept only when escaping is on.
            line = htmlEscape(line);
            if (keepSpaces) replaceAll(line, " ", "&nbsp;");
        }
        out += line + "<br>\r\n";
    }
    return out;
}

// The returned names match the td.red, td.orange and td.blue rules in htmlLegacyHeader's style
// sheet; an empty result means legacyCell adds no class.
std::string legacyTypeClass(uint32_t eventType) {
    switch (eventType) {
        case 1:
        case 128:
            return "red";
        case 2:
            return "orange";
        case 4:
            return "blue";
        default:
            return {};
    }
}

// The label cell takes 15% and never wraps, and the value cell takes 85%. alignTop affects only
// the label cell, and cellClass colours only the value cell. Label and value are inserted
// unescaped.
std::string legacyCell(const std::string& label, const std::string& value, bool alignTop,
                       const std::string& cellClass) {
    std::string out = "<td width=\"15%\" nowrap=nowrap";
    if (alignTop) out += " class=\"alignTop\"";
    out += ">" + label + "</td><td width=\"85%\"";
    if (!cellClass.empty()) out += " class=\"" + cellClass + "\"";
    return out + ">" + value + "</td>";
}

std::string htmlCenteredNote(const std::string& note) {
    // An empty note gives an empty string, not an empty font block.
    if (note.empty()) return {};
    return kFooterFont + htmlLines(note, false, false) + "</font></center>\r\n";
}

std::string htmlLegacyFooter(const std::string& text, const std::string& note) {
    // Opens with the same rule row the legacy table uses, then adds the unescaped text and the
    // centred note, then closes the document.
    std::string out = "<tr><th colspan=\"2\"><hr noshade size=\"1\" /></th></tr>\r\n";
    if (!text.empty()) out += htmlLines(text, false, false);
    if (!note.empty()) out += htmlCenteredNote(note);
    return out + "</body></html>\r\n";
}

std::string htmlLegacyHeader(const std::string& charset, const std::string& text,
                             const std::string& fontFamily, const std::string& fontSize,
                             bool withContentType) {
    // Empty settings fall back to defaults. The size applies both to body text and to the
    // fixed-width cells.
    const std::string family = fontFamily.empty() ? "Verdana" : fontFamily;
    const std::string size = fontSize.empty() ? "11px" : fontSize;
    std::string out = "<html>\r\n                   <head><title>Velmora XHTML</title>\r\n";
    // The charset is written into the meta tag as given.
    if (withContentType)
        out += "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + charset + "\" />\r\n";
    out += "<style type=\"text/css\">\r\n                  body, td, th { font-family: " + family +
           "; font-size: " + size +
           "; font-weight: normal; }\r\n                  td.fixed, th.fixed { font-family: Courier New, "
           "Courier; "
           "font-size: " +
           size +
           "; }\r\n"
           "                  td.red     { color: red; font-weight: bold; }\r\n"
           "                  td.orange  { color: orange; }\r\n"
           "                  td.blue    { color: blue; }\r\n"
           "                  td.alignTop { vertical-align: top; }\r\n"
           "                  span.footer { font-family:\"Segoe UI\",Tahoma,Arial; font-size: 12px }\r\n"
           "                  </style>\r\n"
           "                  </head>\r\n"
           "                  <body>\r\n";
    if (!text.empty()) out += htmlLines(text, false, false);
    return out;
}

// The style sheet defines each row class the modern formatter uses, each with a "light" variant
// for message rows. It also defines gray, binary and small classes for notes, the hex dump and
// small text.
std::string htmlModernHeader(const std::string& text) {
    std::string out =
        "<html>\r\n                   <head><title>Velmora Event Log Output</title>\r\n"
        "\r\n                  <style type=\"text/css\">\r\n"
        "                  body, td { font-family:\"Segoe UI\",Tahoma,Arial; font-size:15px }\r\n"
        "                  td.header { color: #FFFFFF; font-weight: normal; }\r\n"
        "                  td.blue { color: #FFFFFF; font-weight: normal; border: 1px solid #0061FE }\r\n"
        "                  td.orange { color: #FFFFFF; font-weight: normal; border: 1px solid #FF8000 }\r\n"
        "                  td.red { color: #FFFFFF; font-weight: normal; border: 1px solid #FF3232 }\r\n"
        "                  td.black { color: #FFFFFF; font-weight: normal; border: 1px solid #424242 }\r\n"
        "                  td.small { font-family:\"Segoe UI\",Tahoma,Arial; font-size:13px; }\r\n"
        "                  td.tiny { font-family:\"Segoe UI\",Tahoma,Arial; font-size:6px; }\r\n"
        "                  tr.gray { background-color: #F2F2F2 }\r\n"
        "                  tr.binary { background-color: #424242 }\r\n"
        "                  td.binary { font-family:\"Courier New\",Courier; font-size:11px; "
        "background-color: "
        "#424242; color: #FFFFFF }\r\n"
        "                  tr.blue { background-color: #0061FE }\r\n"
        "                  tr.bluelight { background-color: #C4DBFF }\r\n"
        "                  tr.orange { background-color: #FF8000 }\r\n"
        "                  tr.orangelight { background-color: #FFE2C4 }\r\n"
        "                  tr.red { background-color: #FF3232 }\r\n"
        "                  tr.redlight { background-color: #FFEBEB }\r\n"
        "                  tr.black { background-color: #424242 }\r\n"
        "                  tr.blacklight { background-color: #E6E6E6 }\r\n"
        "                  br.break { font-size: 6px }\r\n"
        "                  span.footer { font-family:\"Segoe UI\",Tahoma,Arial; font-size: 12px }\r\n"
        "                  \r\n"
        "                  </style>\r\n"
        "                  </head>\r\n"
        "                  <body>\r\n";
    if (!text.empty()) out += htmlLines(text, false, false);
    return out;
}

}  // namespace dorvane::velmora
