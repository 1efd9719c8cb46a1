#pragma once
// Installation paths of the collector. The texts keep their %VARIABLE% references; the code that uses a path
// expands it. %VELMORA_HOME% is the installation directory (default /var/lib/velmora).
// Also the names the collector's parts share: the event source and where event sources are registered.

#include <QString>
#include <string>

namespace dorvane {

inline const QString installDirectory = QStringLiteral("%VELMORA_HOME%");
inline const QString logsDirectory = installDirectory + QStringLiteral("/logs");
inline const QString debugLogBasePath = logsDirectory + QStringLiteral("/vl_collector_svc");

// The service's display name, also the event-log source of every reporter.
inline const QString serviceDisplayName = QStringLiteral("Velmora Collector");

// Registry root (below HKEY_LOCAL_MACHINE) of the event logs' source registrations.
inline const std::u16string eventLogRootKey = u"SYSTEM\\CurrentControlSet\\Services\\Eventlog";

}  // namespace dorvane
