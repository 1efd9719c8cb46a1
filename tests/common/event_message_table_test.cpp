// The compiled message tables: both languages complete, texts kept exactly, rendering with missing and extra
// insertion strings, and the table compiler's refusals.
#include "common/event_message_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "common/event_ids.h"

namespace fs = std::filesystem;
using dorvane::logging::eventMessageTables;
using dorvane::logging::kLanguageEnglish;
using dorvane::logging::kLanguageGerman;
using dorvane::logging::renderEventMessage;

namespace {

// Gathers the ids of every table in the given language into a set, so the comparison ignores table
// order and entry order.
std::set<uint32_t> idsOf(uint16_t language) {
    std::set<uint32_t> ids;
    for (const auto& table : eventMessageTables()) {
        if (table.language != language) continue;
        for (size_t i = 0; i < table.count; ++i) ids.insert(table.entries[i].id);
    }
    return ids;
}

// Both languages must hold the same 44 ids, including a sample of known ones.
TEST(EventMessageTable, BothLanguagesHoldTheSameMessages) {
    const std::set<uint32_t> english = idsOf(kLanguageEnglish);
    EXPECT_EQ(english.size(), 44u);
    EXPECT_EQ(english, idsOf(kLanguageGerman));
    for (uint32_t id :
         {100u, 101u, 103u, 111u, 115u, 120u, 142u, 144u, 145u, 146u, 149u, 200u, 500u, 904u, 1038u})
        EXPECT_TRUE(english.count(id));
    // A certificate the TLS listener cannot use is event 111, as a port it cannot bind: no id of its own.
    EXPECT_EQ(english.count(106u), 0u);
    // With both languages holding 44 ids, two tables in all means one table for each language.
    EXPECT_EQ(eventMessageTables().size(), 2u);
}

// The program's names stand for the identifiers of the table.
TEST(EventMessageTable, NamesStandForTheirIdentifiers) {
    using dorvane::logging::EventId;
    using dorvane::logging::eventNumber;
    // Spot checks tie the generated enum's values to the numbers used in the tables.
    EXPECT_EQ(eventNumber(EventId::ConfigurationApplied), 100u);
    EXPECT_EQ(eventNumber(EventId::HostNotInGroup), 117u);
    EXPECT_EQ(eventNumber(EventId::ListenerConnectionLimit), 146u);
    EXPECT_EQ(eventNumber(EventId::BackupActionUnreachable), 904u);
    EXPECT_EQ(eventNumber(EventId::PermissionsAdjusted), 1038u);
}

// Insertion strings replace %1, %2, ... in order. For example, 112 with {"clear-text", "TCP",
// "5000"} reads "... listening on TCP port 5000." Markers without a string stay as %3 and %4, and
// surplus strings are dropped.
TEST(EventMessageTable, RendersInBothLanguages) {
    struct Case {
        uint16_t language;
        uint32_t id;
        std::vector<std::string> strings;
        const char* expected;
    };
    const Case kCases[] = {
        {kLanguageEnglish, 100, {}, "A new configuration was applied successfully."},
        {kLanguageGerman, 100, {}, "Eine neue Konfiguration wurde erfolgreich geladen."},
        {kLanguageEnglish,
         112,
         {"clear-text", "TCP", "5000"},
         "The clear-text listener has successfully initialized and is listening on TCP port 5000."},
        {kLanguageGerman,
         111,
         {"TLS", "TCP", "5001", "Address in use"},
         "Die TLS Komponente konnte sich wegen Fehler \"Address in use\" nicht auf TCP Port 5001 verbinden."},
        // Missing strings stay as written; extra ones are ignored.
        {kLanguageEnglish,
         111,
         {"TLS", "TCP"},
         "The TLS listener could not bind to TCP port %3 due to the following error: %4."},
        {kLanguageEnglish, 120, {"extra", "strings"}, "Debug logging could not be initialized."},
        {kLanguageEnglish,
         136,
         {"12", "3"},
         "The health check thread found no problems.\n\nNetwork Queue: 12 objects\nConnections: 3"},
        {kLanguageEnglish,
         142,
         {"a.xml", "bad", "7"},
         "A parsing error was encountered:\n\nFilename: a.xml\nMessage: bad\nLine: 7\n"},
        {kLanguageGerman,
         142,
         {"a.xml", "bad", "7"},
         "Beim Dekodieren ist ein Fehler aufgetreten:\n\nDatei: a.xml\nNachricht: bad\nZeile: 7\n"},
        {kLanguageEnglish,
         118,
         {"host", "uuid"},
         "An incoming connection from was rejected because the security level is set to medium and the "
         "remote "
         "host \"host\" (UUID=uuid) could not be found in any computer group."},
        {kLanguageEnglish,
         501,
         {"s", "25", "p", "587", "timeout", "action"},
         "A connection with the secondary SMTP server (s@25) (action action) was successful, but a prior "
         "connection attempt with the primary SMTP host (p@587) was unsuccessful due to error \"timeout\"."},
        {kLanguageGerman,
         1038,
         {"3", "HKLM\\Software"},
         "Der Velmora Dienst hat die Berechtigungen in HKLM\\Software f\xc3\xbcr die Velmora Konfiguration "
         "erfolgreich korrigiert. 3 ACE Eintr\xc3\xa4ge wurden entfernt um die Sicherheit zu "
         "erh\xc3\xb6hen."},
    };
    for (const Case& c : kCases) {
        // Language and id together name the case, since several cases share an id.
        SCOPED_TRACE(testing::Message() << c.language << "/" << c.id);
        const auto text = renderEventMessage(c.language, c.id, c.strings);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, c.expected);
    }
    // An id missing from the tables and a language with no table both give no value at all, rather
    // than an empty text.
    EXPECT_FALSE(renderEventMessage(kLanguageEnglish, 999, {}).has_value());
    EXPECT_FALSE(renderEventMessage(1036, 100, {}).has_value());
}

// No stored text holds CR or LF, so the line breaks in rendered texts such as 136 and 142 come
// from rendering. Ids must also rise strictly within each table, which rules out duplicates.
TEST(EventMessageTable, TextsHaveNoLineEndOfTheirOwn) {
    for (const auto& table : eventMessageTables()) {
        for (size_t i = 0; i < table.count; ++i) {
            const std::string text = table.entries[i].text;
            SCOPED_TRACE(table.entries[i].id);
            EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
            if (i > 0) {
                EXPECT_LT(table.entries[i - 1].id, table.entries[i].id);
            }
        }
    }
}

// The compiler refuses a broken source with its line number.
TEST(EventMessageTable, CompilerRefusesMalformedSources) {
    struct Case {
        const char* name;
        const char* source;
        const char* where;
    };
    // Each broken source must make the compiler exit nonzero. Its error output must hold either
    // the marker ":N:" for the offending line or a phrase naming the identifier.
    const Case kCases[] = {
        {"message before language", "100 text\n", ":1:"},
        {"bad header", "[language x]\n", ":1:"},
        {"no blank", "[language 1033]\n100\n", ":2:"},
        {"letters in the id", "[language 1033]\n10a text\n", ":2:"},
        {"duplicate id", "[language 1033]\n100 a\n100 b\n", ":3:"},
        {"duplicate language", "[language 1033]\n100 a\n[language 1033]\n", ":3:"},
        {"different ids", "[language 1033]\n100 a\n[language 1031]\n101 b\n", "same identifiers"},
        {"unnamed id", "[names]\n100 A\n[language 1033]\n100 a\n101 b\n", "no name for identifier 101"},
        {"unknown id named", "[names]\n100 A\n102 B\n[language 1033]\n100 a\n", "unknown identifier 102"},
        {"id named twice", "[names]\n100 A\n100 B\n[language 1033]\n100 a\n", ":3:"},
        {"name given twice", "[names]\n100 A\n101 A\n[language 1033]\n100 a\n101 b\n", ":3:"},
        {"name not CamelCase", "[names]\n100 lower\n[language 1033]\n100 a\n", ":2:"},
        {"names section twice", "[names]\n100 A\n[names]\n", ":3:"},
    };
    // Suffixing the process id keeps concurrent test runs from sharing the compiler's input and
    // output files.
    const fs::path dir = fs::temp_directory_path() / ("mtc-" + std::to_string(getpid()));
    fs::create_directories(dir);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The temporary stream is flushed and closed at the end of this statement, before the
        // compiler reads the file.
        std::ofstream(dir / "in.txt") << c.source;
        // MESSAGE_TABLE_COMPILER is supplied by the build as the compiler's path. The shell's 2>
        // sends its error output to err.txt.
        const std::string command = std::string(MESSAGE_TABLE_COMPILER) + " " + (dir / "in.txt").string() +
                                    " " + (dir / "out.cpp").string() + " 2> " + (dir / "err.txt").string();
        const int status = std::system(command.c_str());
        EXPECT_NE(status, 0);
        std::ifstream err(dir / "err.txt");
        const std::string message{std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>()};
        EXPECT_NE(message.find(c.where), std::string::npos) << message;
    }
    // A valid source with a comment line, a blank line and a text holding a quote, a backslash, a
    // question mark and non-ASCII bytes must compile.
    std::ofstream(dir / "in.txt") << "# comment\n\n[language 1033]\n7 quote \" back \\ ? \xc3\xbc\n";
    const std::string command = std::string(MESSAGE_TABLE_COMPILER) + " " + (dir / "in.txt").string() + " " +
                                (dir / "out.cpp").string();
    EXPECT_EQ(std::system(command.c_str()), 0);

    // With a header: every identifier by its name; without a "[names]" section no header is made.
    std::ofstream(dir / "in.txt") << "[names]\n7 Seven\n12 TwelveItems\n[language 1033]\n7 a\n12 b\n";
    // A third path asks the compiler for a header as well.
    const std::string withHeader = command + " " + (dir / "out.h").string();
    ASSERT_EQ(std::system(withHeader.c_str()), 0);
    std::ifstream header(dir / "out.h");
    const std::string text{std::istreambuf_iterator<char>(header), std::istreambuf_iterator<char>()};
    // The header must list each named identifier in id order, in exactly this layout.
    EXPECT_NE(text.find("enum class EventId : uint32_t {\n    Seven = 7,\n    TwelveItems = 12,\n};"),
              std::string::npos)
        << text;
    std::ofstream(dir / "in.txt") << "[language 1033]\n7 a\n";
    // Asking for a header from a source without a "[names]" section must fail.
    EXPECT_NE(std::system((withHeader + " 2> " + (dir / "err.txt").string()).c_str()), 0);
    fs::remove_all(dir);
}

}  // namespace
