/*
 * Builds the variable tables from the registry in local maps and answers lookups from them. read()
 * takes the count and the global names and values first, then walks every group subkey for group,
 * host and address overrides. lookup() serves all three override tables, and expandText calls
 * valueFor once per global name.
 */
#include "configuration/variables.h"

#include "common/string_helpers.h"
#include "common/text_variables.h"
#include "configuration/registry_readers.h"

namespace dorvane::velmora::configuration {

namespace {

// The string value `name`, or the registry layer's exception (a value of another type throws boost::bad_get).
QString requireText(DataNode& node, const QString& name) {
    return boost::get<StringData>(node.getValue(name)).text;
}

const std::string& lookup(const std::map<std::string, Variables::ValueTable>& table, const std::string& key,
                          const std::string& name) {
    // A function-local static, so a miss can return a reference that outlives the call.
    static const std::string empty;
    // An empty key never matches, so a host stored under an empty name is never found.
    if (key.empty()) return empty;
    auto outer = table.find(key);
    if (outer == table.end()) return empty;
    auto inner = outer->second.find(name);
    return inner == outer->second.end() ? empty : inner->second;
}

}  // namespace

Variables::Variables(std::shared_ptr<DataNode> rootKey) : rootKey_(std::move(rootKey)) {}

void Variables::read() {
    std::shared_ptr<DataNode> groupsKey = rootKey_->openSubKey(QStringLiteral("Filtergroups"));
    // A "variables" value that is not a DWORD throws bad_get. A count above the stored variables
    // makes requireText throw at the first missing index, which fails the whole reading.
    const auto count = static_cast<uint32_t>(boost::get<LongData>(groupsKey->getValue("variables")).number);

    ValueTable globalValues;
    std::map<uint32_t, std::string> variableNames;
    std::map<std::string, ValueTable> groupValues;
    std::map<std::string, ValueTable> hostValues;
    std::map<std::string, ValueTable> addressValues;

    for (uint32_t i = 0; i < count; ++i) {
        const QString index = QString::number(i);
        // Two indexes with one name share a table entry, and the later index's value wins here and
        // in every group.
        const std::string name = qstringToUtf8(requireText(*groupsKey, "var_" + index + "_name"));
        globalValues[name] = qstringToUtf8(requireText(*groupsKey, "var_" + index + "_value"));
        variableNames[i] = name;
    }

    QStringList groups;
    bool listed = true;
    try {
        groups = groupsKey->subKeyNames();
    } catch (...) {
        // Unlike the variables, an unlistable "Filtergroups" is no error: the globals are kept and
        // no overrides are read.
        listed = false;
    }
    if (listed) {
        for (const QString& groupName : groups) {
            // This is plain openSubKey: a listed group that does not open throws and fails the
            // whole reading.
            std::shared_ptr<DataNode> group = groupsKey->openSubKey(groupName);
            ValueTable& groupTable = groupValues[qstringToUtf8(groupName)];
            for (const auto& [i, name] : variableNames) {
                // A missing group value is stored as "", which valueFor passes over in favour of
                // the global value.
                groupTable[name] = qstringToUtf8(
                    readText(*group, "var_" + QString::number(i) + "_value").value_or(QString()));
            }
            const auto total = static_cast<uint32_t>(readNumber(*group, QStringLiteral("total")).value_or(0));
            for (uint32_t j = 0; j < total; ++j) {
                const QString hostIndex = QString::number(j);
                std::optional<QString> host = readText(*group, hostIndex);
                if (!host) break;
                const std::string hostName = qstringToUtf8(*host);
                const std::string address =
                    qstringToUtf8(readText(*group, hostIndex + "_ip").value_or(QString()));
                for (const auto& [i, name] : variableNames) {
                    std::optional<QString> value =
                        readText(*group, hostIndex + "_var_" + QString::number(i) + "_value");
                    // A host named in two groups keeps, per variable, the value of the group
                    // listed later.
                    if (!value) continue;
                    const std::string text = qstringToUtf8(*value);
                    hostValues[hostName][name] = text;
                    if (!address.empty()) addressValues[address][name] = text;
                }
            }
        }
    }

    // Every throwing read happens above; the members are assigned only here, by move.
    groupsKey_ = std::move(groupsKey);
    globalValues_ = std::move(globalValues);
    variableNames_ = std::move(variableNames);
    groupValues_ = std::move(groupValues);
    hostValues_ = std::move(hostValues);
    addressValues_ = std::move(addressValues);
}

// rootKey_ and groupsKey_ stay, so a later read() still works.
void Variables::clear() {
    globalValues_.clear();
    variableNames_.clear();
    groupValues_.clear();
    hostValues_.clear();
    addressValues_.clear();
}

std::string Variables::valueFor(const std::string& name, const std::string& group, const std::string& host,
                                const std::string& address) const {
    // Take "PORT" with global "514", host "pc1" set to "1514" and no value for the address. The
    // address lookup misses, and "1514" is returned without the group being consulted.
    const std::string& byAddress = lookup(addressValues_, address, name);
    if (!byAddress.empty()) return byAddress;
    const std::string& byHost = lookup(hostValues_, host, name);
    if (!byHost.empty()) return byHost;
    const std::string& byGroup = lookup(groupValues_, group, name);
    if (!byGroup.empty()) return byGroup;
    auto global = globalValues_.find(name);
    return global == globalValues_.end() ? std::string() : global->second;
}

std::string Variables::expandText(const std::string& text, const std::string& group, const std::string& host,
                                  const std::string& address) const {
    std::string result = text;
    // Each name works on the text the previous one left, in the ascending key order of
    // globalValues_.
    for (const auto& entry : globalValues_) {
        const std::string& name = entry.first;
        result = replaceVariable(result, valueFor(name, group, host, address), "$" + name);
    }
    return result;
}

bool Variables::operator==(const Variables& other) const {
    return globalValues_ == other.globalValues_ && variableNames_ == other.variableNames_ &&
           groupValues_ == other.groupValues_ && hostValues_ == other.hostValues_ &&
           addressValues_ == other.addressValues_;
}

}  // namespace dorvane::velmora::configuration
