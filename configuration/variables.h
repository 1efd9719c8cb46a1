#pragma once
// The administrator's variables ("$NAME" in action settings) with a global value and optional values per
// computer group, per host name and per host address. valueFor picks the most specific non-empty value
// (address, host name, group, global); expandText replaces every variable of a text with it.
//
// Registry, below the product key's subkey "Filtergroups": "variables" (DWORD, the count N), "var_<i>_name"
// and "var_<i>_value" (global); in each group subkey "var_<i>_value" (the group's value), and for host j of
// the group ("total" hosts, named by the value "<j>", address "<j>_ip") "<j>_var_<i>_value".
//
// read() builds fresh tables and swaps them in only when the reading succeeded: a deleted variable or host is
// gone after the next successful reading, and a failed reading keeps the previous tables whole. It throws the
// registry layer's exception when "Filtergroups", "variables", a variable's name or value, or a listed group
// subkey cannot be read. Names and values are UTF-8; names compare byte by byte (case-sensitive).
//
// A plain value: copies share nothing but the registry nodes. read() and the copies belong to the thread that
// reads the configuration; each action thread expands texts on its own copy.

#include <QString>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/registry_key.h"

namespace dorvane::velmora::configuration {

class Variables {
  public:
    using ValueTable = std::map<std::string, std::string>;

    Variables() = default;
    explicit Variables(std::shared_ptr<DataNode> rootKey);

    void read();
    // Empties every table (the configuration's answer to a missing "Filtergroups" or "variables").
    void clear();

    std::string valueFor(const std::string& name, const std::string& group, const std::string& host,
                         const std::string& address) const;
    // Every variable, in ascending byte order of the names, replaced through the variable expansion's
    // replaceVariable ("$" and at most 14 ASCII letters and digits; other names are never replaced).
    std::string expandText(const std::string& text, const std::string& group, const std::string& host,
                           const std::string& address) const;

    const ValueTable& globalValues() const { return globalValues_; }

    // Equal tables (the registry nodes are not compared).
    bool operator==(const Variables& other) const;

  private:
    std::shared_ptr<DataNode> rootKey_;
    std::shared_ptr<DataNode> groupsKey_;
    ValueTable globalValues_;
    std::map<uint32_t, std::string> variableNames_;
    std::map<std::string, ValueTable> groupValues_;
    std::map<std::string, ValueTable> hostValues_;
    std::map<std::string, ValueTable> addressValues_;
};

}  // namespace dorvane::velmora::configuration
