// The window's images, drawn with QPainter by name: placard icons
// ("selectedSurfaceScanPlacard" ...), the list backgrounds
// ("taskTrayBackground", "taskTraySelection", "pickerDeviceBackground",
// "pickerDeviceSelection"), "warning" and device icons.
#pragma once

#include <QPixmap>
#include <QString>

namespace zk::app::ZKArtwork {

QPixmap imageNamed(const QString& name, const QSize& size);

} // namespace zk::app::ZKArtwork
