// The collector's shared names: installation paths, registry paths, file names, the service's display name,
// the fixed replies to agents and the event-log registry root. Built during static initialisation and never
// changed. Paths keep their %VELMORA_HOME% reference (the installation directory) and use "/"; the code that
// opens a path expands it. Registry paths keep "\" and are relative to the root the caller chooses.
#pragma once

#include <QString>
#include <string>

namespace dorvane {

// Installation directory and its folders.
inline const QString installDirectory = QStringLiteral("%VELMORA_HOME%");
inline const QString tempDirectory = installDirectory + QStringLiteral("/temp");
inline const QString collectorTempDirectory = tempDirectory + QStringLiteral("/collector");
inline const QString logsDirectory = installDirectory + QStringLiteral("/logs");
inline const QString debugLogBasePath = logsDirectory + QStringLiteral("/vl_collector_svc");
inline const QString secureDirectory = installDirectory + QStringLiteral("/secure");
inline const QString secretsCacheFile = secureDirectory + QStringLiteral("/tls_secrets.tmp");
inline const QString certificateFile =
    secureDirectory + QStringLiteral("/vl_collector_svc") + QStringLiteral(".pfx");

// Registry paths.
inline const QString vendorRegistryKey = QStringLiteral("Software\\dorvanesoft");
inline const QString productRegistryKey = vendorRegistryKey + QStringLiteral("\\velmora");
inline const QString collectorName = QStringLiteral("collector");
inline const QString collectorRegistryKey = productRegistryKey + QStringLiteral("\\") + collectorName;

// The service's display name, also the event-log source of every reporter.
inline const QString serviceDisplayName = QStringLiteral("Velmora Collector");

// Signature-algorithm names of the certificate settings.
inline const QString hashNameSha256 = QStringLiteral("SHA256");
inline const QString hashNameSha1 = QStringLiteral("SHA1");

// Fixed replies to agents: one line feed each, no carriage return.
inline const std::string replyAuthError = "AUTH_ERROR\n";
inline const std::string replyAuthSuccess = "AUTH_SUCCESS\n";
inline const std::string replyShutdown = "ERROR_SHUTDOWN\n";

// Registry root (below HKEY_LOCAL_MACHINE) of the event logs' source registrations.
inline const std::u16string eventLogRootKey = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog";

// The characters stripNonAlphanumeric keeps: a..z, one blank, A..Z, 0..9 (63 characters).
inline const std::string alphanumericAlphabet =
    "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

}  // namespace dorvane
