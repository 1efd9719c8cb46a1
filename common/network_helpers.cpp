#include "common/network_helpers.h"

#include <boost/uuid/random_generator.hpp>
#include <cstdlib>
#include <cstring>

#include "common/string_helpers.h"
#include "common/string_tokenizer.h"
#include "platform/win32/computer.h"

namespace dorvane {
namespace {

// atoi without its undefined overflow: glibc's atoi is strtol narrowed to int, which this spells out.
int32_t toInt(const std::string& text) {
    return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

uint32_t parseIpv4(const std::string& text) {
    StringTokenizer tokenizer(text, ".");
    uint32_t result = 0;
    uint16_t parts = 0;
    while (tokenizer.nextToken()) {
        ++parts;
        result |= static_cast<uint32_t>(toInt(tokenizer.token()));
        if (parts < 4) result <<= 8;
    }
    // Fewer than four parts: the missing parts' bytes stay 0 at the bottom, so "10.1" is 10.1.0.0.
    for (uint16_t missing = parts; missing > 0 && missing < 3; ++missing) result <<= 8;
    return result;
}

bool isValidIpv4(const char* text) {
    if (text == nullptr) return false;
    const size_t length = std::strlen(text);
    if (length < 7 || length > 15) return false;
    // A dot at either end would leave an empty part that the split below skips ("1.2.34." is no address).
    if (text[0] == '.' || text[length - 1] == '.') return false;
    int groupDigits = 0;
    int totalDigits = 0;
    int dots = 0;
    int dotsInRow = 0;
    for (size_t i = 0; i < length; ++i) {
        if (groupDigits > 3 || dotsInRow > 1) return false;
        const char c = text[i];
        if (c >= '0' && c <= '9') {
            ++groupDigits;
            ++totalDigits;
            dotsInRow = 0;
        } else if (c == '.') {
            ++dots;
            ++dotsInRow;
            groupDigits = 0;
        } else {
            return false;
        }
    }
    if (totalDigits < 4 || totalDigits > 12 || dots != 3) return false;
    StringTokenizer tokenizer(text, ".");
    while (tokenizer.nextToken()) {
        if (toInt(tokenizer.token()) > 255) return false;
    }
    return true;
}

std::string ipToPtrName(const std::string& text) {
    const std::vector<std::string> parts = splitString(text, ".");
    if (parts.size() != 4) return {};
    return parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0];
}

std::string getComputerName(bool fullyQualified) {
    char buffer[257] = {};
    uint32_t size = sizeof buffer;
    win32::GetComputerNameExA(
        fullyQualified ? win32::ComputerNamePhysicalDnsFullyQualified : win32::ComputerNameDnsHostname,
        buffer, &size);
    return toLower(std::string(buffer));
}

boost::uuids::uuid newRandomUuid() {
    // A Mersenne-Twister generator of its own for every call, seeded by the uuid library and released after.
    boost::uuids::random_generator_mt19937 generator;
    return generator();
}

}  // namespace dorvane
