// libFuzzer target for an action's backup file read at start: the input after its first byte is the file's
// content, replayed by the backup handler's parseAndProcess into an owner that always takes items (the length
// checks, the records, the damaged rest kept aside), and read by BackupRecordReader. The first byte chooses
// where the bytes lie: bit 0 the backup file, bit 1 the working copy of a replay that never ended (bit 0 and
// 1 both clear: the file); bit 2 also a progress mark of the input's first 32 bytes beside the copy.
#include <cstdint>
#include <cstdlib>
#include <list>
#include <sstream>
#include <string>

#include "collector/actions/backup_handler.h"
#include "libs/protocol/backup_record.h"
#include "tests/fuzz/fuzz_home.h"

using namespace dorvane::velmora;
using namespace dorvane::velmora::collector;

namespace {

class Owner : public BackupClient {
  public:
    void enterBackupProbe() override {}
    void leaveBackupProbe() override {}
    void beginBackupProcessing() override {}
    bool isConnected() override { return true; }
    bool connect() override { return true; }
    void disconnect() override {}
    void setProcessing(bool) override {}
    void endBackupProcessing() override {}
    void addItem(const PBData& item) override { bytes += item.ByteSizeLong(); }
    bool holdsNoItems() override { return true; }
    size_t bytes = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > (1 << 16)) return 0;
    fuzzing::Home& home = fuzzing::home();
    const uint8_t mode = data[0];
    const std::string file = home.file("action.backup");
    if ((mode & 3) != 2) home.write("action.backup", data + 1, size - 1);
    if (mode & 2) home.write("action.backup.processing", data + 1, size - 1);
    if (mode & 4) home.write("action.backup.processing.progress", data + 1, std::min<size_t>(size - 1, 32));
    {
        Owner owner;
        ClientBackupHandler handler(owner, home.log, file, QStringLiteral("Velmora fuzz"));
        handler.parseAndProcess();
        handler.releaseHeldCopy();
    }

    std::istringstream in(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    BackupRecordReader reader(in);
    PBData envelope;
    for (int records = 0; records < 4096; ++records) {
        const BackupRecordStatus status = reader.next(envelope);
        if (status == BackupRecordStatus::End || status == BackupRecordStatus::Truncated) break;
    }
    home.clear();
    return 0;
}
