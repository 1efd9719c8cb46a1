// libFuzzer target for the TLS listener's authentication line ("host:uuid:secret"), the first thing an agent
// sends: the input, up to its first NUL as the listener takes it, goes to authenticationOK of a listener at
// security level 0 (first byte even) or at level 1 with one host group (first byte odd), which learns,
// checks and stores secrets as it does for agents (its secrets store writes in the run's folder). Lines that
// are refused must not leave a secret behind.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "collector/ingest/queue_buffer.h"
#include "collector/listeners/listener_ssl.h"
#include "configuration/collector_settings.h"
#include "tests/fuzz/fuzz_home.h"

using namespace dorvane::velmora;
using namespace dorvane::velmora::collector;

namespace {

struct Listeners {
    Listeners() : queue(fuzzing::home().log) {
        network.secureEnable = true;
        network.securePort = 0;
        configuration::SecuritySettings open;
        open.securityLevel = 0;
        configuration::SecuritySettings grouped;
        grouped.securityLevel = 1;
        grouped.hostGroups = {{"grouped-host", ""}};
        levels[0] = std::make_unique<ListenerSsl>(fuzzing::home().log, queue, network, open);
        levels[1] = std::make_unique<ListenerSsl>(fuzzing::home().log, queue, network, grouped);
    }
    QueueBuffer queue;
    configuration::NetworkSettings network;
    std::unique_ptr<ListenerSsl> levels[2];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    static Listeners* listeners = new Listeners;
    ListenerSsl& listener = *listeners->levels[data[0] & 1];
    const char* text = reinterpret_cast<const char*>(data + 1);
    const std::string line(text, strnlen(text, size - 1));
    const std::string hostKey = "10.0.0." + std::to_string(data[0] >> 1) + ":5000";
    const size_t before = listener.sharedSecretCount();
    if (!listener.authenticationOK(line, hostKey) && listener.sharedSecretCount() > before) std::abort();
    return 0;
}
