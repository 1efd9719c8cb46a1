// vl_agent: a test agent for the collector. It builds envelopes and writes them as frames to a file or to
// standard output, or sends them to a collector (--connect) and checks the acknowledgements, printing one
// summary line with the records per second. Exit code 0 on success, 1 when writing, sending or an
// acknowledgement fails, 2 on a usage error.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/vl_agent/frame_writer.h"
#include "tools/vl_agent/load_runner.h"
#include "tools/vl_agent/options.h"

using namespace dorvane::velmora;
using namespace dorvane::velmora::vlagent;

int main(int argc, char** argv) {
    std::string error;
    const auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc), error);
    if (!options) {
        std::fprintf(stderr, "vl_agent: %s\n%s", error.c_str(), usageText());
        return 2;
    }
    if (options->help) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    if (!options->connectHost.empty()) {
        const LoadReport report = runLoad(*options);
        std::printf("vl_agent: %s\n", report.summary().c_str());
        return report.ok() ? 0 : 1;
    }
    const bool toStdout = options->output == "-";
    std::FILE* out = toStdout ? stdout : std::fopen(options->output.c_str(), "wb");
    if (!out) {
        std::perror(("vl_agent: " + options->output).c_str());
        return 1;
    }
    EnvelopeBuilder builder(options->envelope);
    PBData envelope;
    std::vector<uint8_t> frame;
    int status = 0;
    for (int64_t k = 0; k < options->count && status == 0; ++k) {
        builder.next(envelope);
        if (!frameEnvelope(envelope, options->deflate, frame)) {
            std::fprintf(stderr, "vl_agent: envelope %lld cannot be framed (too small or too large)\n",
                         (long long)k);
            status = 1;
        } else if (!writeAll(out, frame)) {
            std::perror(("vl_agent: " + options->output).c_str());
            status = 1;
        }
    }
    if (std::fflush(out) != 0 && status == 0) {
        std::perror(("vl_agent: " + options->output).c_str());
        status = 1;
    }
    if (!toStdout && std::fclose(out) != 0 && status == 0) {
        std::perror(("vl_agent: " + options->output).c_str());
        status = 1;
    }
    return status;
}
