#pragma once
// Installation paths of the collector. The texts keep their %VARIABLE% references; the code that uses a path
// expands it. %VELMORA_HOME% is the installation directory (default /var/lib/velmora).

#include <QString>

namespace dorvane {

inline const QString installDirectory = QStringLiteral("%VELMORA_HOME%");
inline const QString logsDirectory = installDirectory + QStringLiteral("/logs");
inline const QString debugLogBasePath = logsDirectory + QStringLiteral("/vl_collector_svc");

}  // namespace dorvane
