// The event source's registration in the registry, where the administrator's tools find the message file.
#include "common/c_registry.h"
#include "common/global_constants.h"
#include "common/logging.h"
#include "common/string_helpers.h"
#include "platform/win32/registry.h"

namespace dorvane::logging {

bool registerEventSource(const std::u16string& eventMessageFile, const std::u16string& categoryMessageFile) {
    const std::u16string key = eventLogRootKey + u"\\Application\\" + qstringToWide(serviceDisplayName);
    CRegistry registry(win32::HKEY_LOCAL_MACHINE);
    if (!registry.createKey(key.c_str())) return false;
    // A source whose values are not all written is not registered: say so.
    return registry.setStringValue(key.c_str(), u"EventMessageFile", eventMessageFile.c_str()) &&
           registry.setStringValue(key.c_str(), u"CategoryMessageFile", categoryMessageFile.c_str()) &&
           registry.setCategoryCount(key.c_str());
}

}  // namespace dorvane::logging
