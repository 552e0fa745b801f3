#include "artwork.h"

#include <QPainter>
#include <QSvgRenderer>

// The artwork lives in a static library: its resources are registered by hand.
static void InitArtworkResources() {
    Q_INIT_RESOURCE(resources);
}

namespace tarnwell {

QPixmap RenderArtwork(const QString& resource, QSize size) {
    static const bool registered = (InitArtworkResources(), true);
    (void)registered;
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(resource);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    return pixmap;
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int s : {16, 32, 48}) icon.addPixmap(RenderArtwork(":/res/icon128.svg", QSize(s, s)));
    return icon;
}

}  // namespace tarnwell
