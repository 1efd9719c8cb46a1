/*
 * Gives NetworkSettings its destructor, which wipes the record's certificate password.
 */
#include "configuration/collector_settings.h"

#include "common/string_helpers.h"

namespace dorvane::velmora::configuration {

NetworkSettings::~NetworkSettings() { wipeQString(certificatePassword); }

}  // namespace dorvane::velmora::configuration
