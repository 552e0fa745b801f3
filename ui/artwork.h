#pragma once
// The program's artwork, drawn from the SVG sources compiled into it.

#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace tarnwell {

QPixmap RenderArtwork(const QString& resource, QSize size);
// Icon 128 at 16, 32 and 48 pixels.
QIcon ProgramIcon();

}  // namespace tarnwell
