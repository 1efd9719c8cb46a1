// libFuzzer target for the TLS listener's secrets store read at start (loadSecretsFile) and its entry text
// (parseSecretsText). The first byte chooses what the file holds:
//   bit 0 clear: the rest of the input as it stands (the format line, base64 and the protected blobs);
//   bit 0 set: the store's own log format, written by the target: the format line, then per NUL-separated
//     piece of the rest one record, the base64 of the piece protected as the store protects it, so that the
//     change texts inside ("+uuid:secret", "-uuid", "!", and lines of other kinds, which are skipped) are what
//     the fuzzer varies;
//   bit 1 set: the same bytes also as the previous generation beside it (the damaged-file path reads both).
// A load never yields an empty uuid or an empty secret.
#include <QByteArray>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "collector/listeners/agent_secrets_file.h"
#include "common/data_protection.h"
#include "tests/fuzz/fuzz_home.h"

using namespace dorvane::velmora::collector;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 14)) return 0;
    fuzzing::Home& home = fuzzing::home();
    const uint8_t mode = data[0];
    const std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);

    std::string file = rest;
    if (mode & 1) {
        file = "VLSC2\n";
        size_t start = 0;
        for (size_t end = 0; end <= rest.size(); ++end) {
            if (end < rest.size() && rest[end] != '\0') continue;
            const std::vector<uint8_t> blob =
                dorvane::crypto::protectDataToBytes(rest.substr(start, end - start));
            file += QByteArray(reinterpret_cast<const char*>(blob.data()), qsizetype(blob.size()))
                        .toBase64()
                        .toStdString() +
                    "\n";
            start = end + 1;
        }
    }
    const std::string path =
        home.write("secrets.dat", reinterpret_cast<const uint8_t*>(file.data()), file.size());
    if (mode & 2)
        home.write("secrets.dat.previous", reinterpret_cast<const uint8_t*>(file.data()), file.size());

    SharedSecrets secrets;
    loadSecretsFile(path, secrets);
    parseSecretsText(rest, secrets);
    for (const auto& [uuid, secret] : secrets)
        if (uuid.empty() || secret.empty()) std::abort();
    home.clear();
    return 0;
}
