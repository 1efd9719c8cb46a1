#pragma once
// The TLS listener's certificate steps, over the listener's copy of the network settings, its debug log and
// its event-log reporter (all owned by the listener, which must outlive this object).
//
//   certificateInit: makes sure the settings name a certificate file that opens. With no file or no
//     password a new certificate is made first; a named file that does not open is replaced by a new one.
//     False when no certificate could be made (the listener then does not start). Whether the password fits
//     the file shows only when the TLS component loads it.
//   certificateCreateDefault: makes a self-signed certificate for this computer (C=US, OU=Velmora, CN= the
//     fully qualified name in lower case) with the settings' validity, key length and signature algorithm,
//     exports it with its key to %VELMORA_HOME%/secure/vl_collector_svc.pfx (the folder and any level of it
//     made here get mode 0700, the file 0600) under a fresh password, stores path and password (the password
//     only protected) in the configuration and the registry and puts both into `settings`; event 103. A
//     failure to make or export reports event 104 with the reason and leaves settings and registry alone.
//     False also when the certificate was made but could not be stored.
// The password never reaches the debug or the event log; every copy this code makes is wiped.
// Listener thread only: each certificateCreateDefault starts and stops its own use of the CertMgr module.

#include <string>

#include "common/logging.h"
#include "common/logging_file.h"
#include "configuration/collector_settings.h"

namespace dorvane::velmora::configuration {
class ConfigurationVelmoraCollector;
}

namespace dorvane::velmora::collector {

class ListenerCertificate {
  public:
    // `configuration` receives a new certificate's settings in memory; null: only the registry does.
    ListenerCertificate(configuration::NetworkSettings& network, logging::LoggingFile& log,
                        logging::Logging& eventLog,
                        configuration::ConfigurationVelmoraCollector* configuration);

    bool certificateInit();
    bool certificateCreateDefault(configuration::NetworkSettings& settings);

  private:
    configuration::NetworkSettings& network_;
    logging::LoggingFile& log_;
    logging::Logging& eventLog_;
    configuration::ConfigurationVelmoraCollector* configuration_;
};

}  // namespace dorvane::velmora::collector
