#include "components/mail/data_phase.h"

#include "components/runtime/result_codes.h"

namespace dorvane::components {

int32_t DataPhaseEncoder::encode(const char* bytes, int32_t n, StringBuffer& out) noexcept {
    if (bytes == nullptr || n <= 0) return kOk;
    // Runs of ordinary bytes are appended whole; only line ends and leading dots are written one by one.
    int32_t runStart = 0;
    auto flush = [&](int32_t end) {
        return end > runStart ? out.append(bytes + runStart, end - runStart) : kOk;
    };
    for (int32_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        const char* insert = nullptr;
        bool skip = false;
        if (c == '\r') {
            insert = "\r\n";
            skip = true;
            afterCr_ = true;
            lineStart_ = true;
        } else if (c == '\n') {
            skip = true;
            if (!afterCr_) insert = "\r\n";
            afterCr_ = false;
            lineStart_ = true;
        } else {
            afterCr_ = false;
            if (lineStart_ && c == '.') insert = ".";  // the doubled dot; the dot itself stays in the run
            lineStart_ = false;
        }
        if (insert == nullptr && !skip) continue;
        if (const int32_t code = flush(i); code != kOk) return code;
        runStart = skip ? i + 1 : i;
        if (insert != nullptr)
            if (const int32_t code = out.appendString(insert); code != kOk) return code;
    }
    return flush(n);
}

}  // namespace dorvane::components
