/*
 * Wraps each DataNode read in a catch-all. An exception from the registry layer and a
 * boost::bad_get, raised when the returned variant holds another alternative than the one asked
 * for, both become an empty optional or a null pointer.
 */
#include "configuration/registry_readers.h"

namespace dorvane::velmora::configuration {

std::optional<int32_t> readNumber(DataNode& node, const QString& name) {
    try {
        return boost::get<LongData>(node.getValue(name)).number;
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

// The member pointer picks getValue for readText and getValueUnexpanded for readPath; everything
// else is shared.
std::optional<QString> textOf(DataNode& node, const QString& name,
                              DataValue (DataNode::*read)(const QString&)) {
    try {
        return boost::get<StringData>((node.*read)(name)).text;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<QString> readText(DataNode& node, const QString& name) {
    return textOf(node, name, &DataNode::getValue);
}

std::optional<QString> readPath(DataNode& node, const QString& name) {
    return textOf(node, name, &DataNode::getValueUnexpanded);
}

std::optional<std::vector<uint8_t>> readBytes(DataNode& node, const QString& name) {
    try {
        return boost::get<BinaryData>(node.getValue(name)).bytes;
    } catch (...) {
        return std::nullopt;
    }
}

std::shared_ptr<DataNode> openSubKeyOrNull(DataNode& node, const QString& path) {
    try {
        return node.openSubKey(path);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace dorvane::velmora::configuration
