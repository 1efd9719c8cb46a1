/*
 * Parses the command line into AgentOptions in one pass, each option writing its field as it is
 * met. A repeated option therefore keeps its last value, except --action, which collects every
 * value. The first error stops parsing, with its text left in `error`. After the pass, the TLS
 * options are checked against each other and the certificate file is read, so a bad combination
 * fails before any envelope is built or sent.
 */
#include "tools/vl_agent/options.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "tools/vl_agent/agent_session.h"
#include "tools/vl_agent/tls_client.h"

namespace dorvane::velmora::vlagent {

namespace {

// from_chars must consume the whole text, and the value must lie within [low, high]; on failure
// out keeps its old value. A leading '+' or space is rejected, "12x" stops at x and fails, and
// "-1" fails for an unsigned T.
template <class T>
bool parseNumber(const std::string& text, T low, T high, T& out) {
    T value{};
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec != std::errc() || ptr != end || value < low || value > high) return false;
    out = value;
    return true;
}

}  // namespace

const char* usageText() {
    return "usage: vl_agent [options]\n"
           "Builds agent envelopes and writes them as frames, or sends them to a collector (--connect),\n"
           "checking every acknowledgement; then it reports the records per second.\n"
           "  --host NAME          sending host name (WKS-0001)\n"
           "  --fqdn NAME          fully qualified host name (not sent when empty)\n"
           "  --group NAME         computer group (Workstations)\n"
           "  --action ID          action identifier; repeat for several (none)\n"
           "  --count N            envelopes to write, one frame each (1)\n"
           "  --events N           event-log records per envelope (10)\n"
           "  --all-kinds          add one item of every other kind to each envelope\n"
           "  --seed N             seed of the generated content (1)\n"
           "  --sequence N         sequence number of the first envelope (1)\n"
           "  --time SECONDS       Unix time of the first event (1704067200)\n"
           "  --image FILE         the first record of each envelope is an image event carrying\n"
           "                       FILE's bytes (source Velmora, identifiers 12100 to 12199)\n"
           "  --override-subject TEXT  the last record of each envelope brings its own mail subject\n"
           "  --override-body TEXT     the last record of each envelope brings its own mail body\n"
           "  --deflate            deflate the payloads\n"
           "  --out FILE           output file, - for standard output (-)\n"
           "  --connect HOST:PORT  send to a collector over TCP instead of writing\n"
           "  --connections K      share the envelopes out over K connections (1)\n"
           "  --rate N             envelopes per second over all connections, 0 unlimited (0)\n"
           "  --timeout SECONDS    connection, handshake, authentication and acknowledgement time-out (30)\n"
           "  --tls                TLS 1.2 or later from the first byte, then the authentication line\n"
           "                       \"host:uuid:secret\" before the frames (needs --connect and --tls-cert)\n"
           "  --tls-cert FILE      the collector's certificate, PEM or DER: the only one accepted\n"
           "  --uuid UUID          the line's agent uuid (derived from the seed and the connection)\n"
           "  --secret TEXT        the line's shared secret (derived likewise); both are sent as given,\n"
           "                       the collector expects a 36-character uuid and a 64-character secret,\n"
           "                       neither holding a colon\n"
           "  --help               this text\n";
}

std::optional<AgentOptions> parseOptions(const std::vector<std::string>& arguments, std::string& error) {
    AgentOptions o;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string& name = arguments[i];
        // Takes the next argument as the value and steps past it; an option at the end without a
        // value fails with its name.
        auto value = [&](std::string& out) {
            if (i + 1 >= arguments.size()) {
                error = "option " + name + " needs a value";
                return false;
            }
            out = arguments[++i];
            return true;
        };
        // low, high and out must share one type for parseNumber's template deduction, which is why
        // callers cast the bounds (int64_t(0), uint64_t(0)) to the field's type.
        auto number = [&](auto low, auto high, auto& out) {
            std::string text;
            if (!value(text)) return false;
            if (!parseNumber(text, low, high, out)) {
                error = "option " + name + ": invalid value \"" + text + "\"";
                return false;
            }
            return true;
        };
        bool ok = true;
        if (name == "--host") {
            ok = value(o.envelope.hostname);
        } else if (name == "--fqdn") {
            ok = value(o.envelope.hostnameFqdn);
        } else if (name == "--group") {
            ok = value(o.envelope.group);
        } else if (name == "--action") {
            std::string id;
            ok = value(id);
            if (ok) o.envelope.actions.push_back(id);
        } else if (name == "--count") {
            // Up to 2^40 envelopes; 0 is accepted and then nothing is written or sent.
            ok = number(int64_t(0), int64_t(1) << 40, o.count);
        } else if (name == "--events") {
            ok = number(0, 1000000, o.envelope.eventsPerEnvelope);
        } else if (name == "--all-kinds") {
            o.envelope.allKinds = true;
        } else if (name == "--seed") {
            ok = number(uint64_t(0), UINT64_MAX, o.envelope.seed);
        } else if (name == "--sequence") {
            // Any int64_t is accepted as the first sequence number, negatives included.
            ok = number(INT64_MIN, INT64_MAX, o.envelope.firstSequenceNr);
        } else if (name == "--time") {
            // Within the years the timestamps can hold.
            ok = number(int64_t(0), int64_t(253402300799), o.envelope.unixTime);
        } else if (name == "--image") {
            std::string file;
            ok = value(file);
            if (ok) {
                std::ifstream in(file, std::ios::binary);
                // Reads the whole file; a file that cannot be opened yields no bytes and so fails
                // the empty check below.
                o.envelope.imageBytes.assign(std::istreambuf_iterator<char>(in), {});
                // A read that stops other than at end of file counts as a failure.
                if (!in.good() && !in.eof()) ok = false;
                if (!ok || o.envelope.imageBytes.empty()) {
                    error = "option --image: cannot read a picture from \"" + file + "\"";
                    ok = false;
                }
            }
        } else if (name == "--override-subject") {
            // emplace() makes the override present before its text is read, so even an empty given
            // text counts as an override.
            ok = value(o.envelope.overrideSubject.emplace());
        } else if (name == "--override-body") {
            ok = value(o.envelope.overrideBody.emplace());
        } else if (name == "--deflate") {
            o.deflate = true;
        } else if (name == "--out") {
            ok = value(o.output);
        } else if (name == "--connect") {
            std::string endpoint;
            ok = value(endpoint);
            if (ok && !parseEndpoint(endpoint, o.connectHost, o.connectPort)) {
                error = "option --connect: invalid value \"" + endpoint + "\" (HOST:PORT expected)";
                ok = false;
            }
        } else if (name == "--connections") {
            // runLoad divides the count and the rate by this number, so zero is excluded.
            ok = number(1, 10000, o.connections);
        } else if (name == "--rate") {
            std::string text;
            ok = value(text);
            if (ok) {
                char* end = nullptr;
                // strtod takes decimals and exponents, and the whole text must be consumed. !(rate
                // >= 0) also rejects NaN, which compares false, and the 1e9 cap rejects infinity.
                o.rate = std::strtod(text.c_str(), &end);
                if (text.empty() || *end != 0 || !(o.rate >= 0) || o.rate > 1e9) {
                    error = "option --rate: invalid value \"" + text + "\"";
                    ok = false;
                }
            }
        } else if (name == "--timeout") {
            // At least one second; runLoad turns it into milliseconds for each session.
            ok = number(1, 86400, o.timeoutSeconds);
        } else if (name == "--tls") {
            o.tls = true;
        } else if (name == "--tls-cert") {
            ok = value(o.tlsCertFile);
        } else if (name == "--uuid") {
            ok = value(o.uuid.emplace());
        } else if (name == "--secret") {
            ok = value(o.secret.emplace());
        } else if (name == "--help" || name == "-h") {
            o.help = true;
        } else {
            // Positional arguments land here too, since every argument must be a known option or
            // an option's value.
            error = "unknown option " + name;
            ok = false;
        }
        if (!ok) return std::nullopt;
    }
    // These checks run after the loop, so the options may come in any order.
    if (o.tls && o.connectHost.empty()) {
        error = "option --tls needs --connect HOST:PORT";
        return std::nullopt;
    }
    if (o.tls && o.tlsCertFile.empty()) {
        error = "option --tls needs --tls-cert FILE";
        return std::nullopt;
    }
    // The certificate, uuid and secret only serve the TLS authentication, so they are refused
    // without --tls.
    if (!o.tls && (!o.tlsCertFile.empty() || o.uuid || o.secret)) {
        error = "options --tls-cert, --uuid and --secret need --tls";
        return std::nullopt;
    }
    // The certificate is read here, so a missing or unreadable file is a usage error (exit 2 in
    // main) instead of a connection failure; loadCertificateDer's message gets the option name put
    // in front.
    if (o.tls && !loadCertificateDer(o.tlsCertFile, o.tlsCertDer, error)) {
        error = "option --tls-cert: " + error;
        return std::nullopt;
    }
    return o;
}

}  // namespace dorvane::velmora::vlagent
