#pragma once
// Turns one event-log record of an agent packet into text. The base holds the record's fields as byte texts
// (as the agent sent them; no conversion) and the settings of one use: visible fields, the mini layout's
// slots, notes, binary data and the host lists of the footer. Concrete layouts: plain text, CSV, mini, and
// the two HTML layouts. A formatter belongs to the action that made it and is used from that action's thread
// only. setEvent replaces the event fields and makes every field visible; notes and binary text stay until
// set again, so a caller sets them (binary data with no bytes for a record without any) for every record.
// setEvent with the record does all that from the record itself (its binary data too) and reuses the fields'
// storage, so a formatter that sees one record after another allocates nothing once it has seen the longest.
// appendEvent appends the text formatEvent returns to a caller's buffer, so one buffer can take many records.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "libs/protocol/event_log_helpers.h"

namespace dorvane::velmora {

// Keys of fieldVisible_ (shared with the e-mail settings).
enum FieldKey : uint32_t {
    kFieldLog = 0,
    kFieldEventNumber = 1,
    kFieldType = 2,
    kFieldOpcode = 3,
    kFieldDateTime = 4,
    kFieldEventId = 5,
    kFieldSource = 6,
    kFieldCategory = 7,
    kFieldUser = 8,
    kFieldComputer = 9,
    kFieldMessage = 10,
    kFieldBinary = 11,
    kFieldNotes = 12,
    kFieldCount = 13,
};

class EventFormatter {
  public:
    EventFormatter();
    virtual ~EventFormatter() = default;

    virtual void setBinaryData(const std::string& bytes);
    virtual std::string getFooter(const std::string& text);
    virtual std::string formatEvent() = 0;
    virtual void appendEvent(std::string& out) { out += formatEvent(); }
    // Appends what setEvent(record) and appendEvent append. A layout may write it straight from the record
    // without keeping its texts: then the fields stay those set before.
    virtual void appendRecord(std::string& out, const PBEventLog& record) {
        setEvent(record);
        appendEvent(out);
    }
    virtual std::string getRowPrefix();
    virtual std::string getRowSuffix();

    // `message` may be null (the former message stays).
    void setEvent(int64_t eventNumber, uint32_t eventType, int32_t eventId, const char* typeText,
                  const char* opcode, const char* source, const char* category, const char* log,
                  const char* user, const char* computer, const char* dateTime, const char* message);
    // Each text ends at its first NUL byte, as the texts above do.
    void setEvent(const PBEventLog& record);
    void setNotes(const char* notes);  // null leaves the notes unchanged
    void setFieldVisible(uint32_t key, uint32_t flag) {
        if (key < kFieldCount) fieldVisible_[key] = flag;
    }
    void setMiniSlot(uint32_t slot, uint16_t code) { miniSlots_[slot] = code; }

    // "Velmora v" + the host's version + CRLF, or empty; adds an empty entry for an unknown host.
    std::string agentVersionLine(const std::string& host);
    void clearHostFooter();

    std::string rowClass_;
    int32_t colourIndex_ = 2;
    int64_t eventNumber_ = 0;
    uint32_t eventType_ = 0;
    std::string eventId_;
    std::string typeText_;
    std::string opcode_, source_, category_, log_, user_, computer_, dateTime_, message_, notes_;
    std::string binaryText_;
    bool escapeHtml_ = true;
    bool keepSpaces_ = false;
    std::string imageSource_;
    std::map<std::string, std::string> agentVersions_;
    std::map<std::string, std::string> agentStatuses_;
    uint32_t fieldVisible_[kFieldCount] = {};  // indexed by FieldKey
    std::map<uint32_t, uint16_t> miniSlots_;

  protected:
    bool visible(uint32_t key) const { return key < kFieldCount && fieldVisible_[key] != 0; }

  private:
    void setFields(int64_t eventNumber, uint32_t eventType, int32_t eventId, std::string_view typeText,
                   std::string_view opcode, std::string_view source, std::string_view category,
                   std::string_view log, std::string_view user, std::string_view computer,
                   std::string_view dateTime);
};

// Hex dump of at most 65535 bytes, 16 per line in groups of four. Mode 0: plain text with continuation lines
// indented under the value column of plainField; mode 1: HTML lines; other modes give the empty text.
std::string hexDump(const uint8_t* bytes, size_t length, int mode);
inline std::string hexDump(const std::string& bytes, int mode) {
    return hexDump(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), mode);
}

// The message with ".\n" and ".\r\n" line ends turned into "\n".
std::string plainMessage(const std::string& text);
// label + ": " + value, ending with one "\n".
std::string plainField(const std::string& label, const std::string& value);
// text, "\n" when text is not empty, then a rule of 64 "=" and "\n".
std::string plainTextHeader(const std::string& text);

}  // namespace dorvane::velmora
