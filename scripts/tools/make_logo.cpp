// Draws the brand logo (app/assets/branding/quillmark-logo.png): a gold disc holding a quill
// over a sound wave, followed by the word mark in Signika Bold.
// Build and run: scripts/tools/make_logo.sh
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    if (argc < 3) return 2;
    const int family = QFontDatabase::addApplicationFont(QString::fromLocal8Bit(argv[1]));
    if (family < 0) return 3;
    const QString name = QFontDatabase::applicationFontFamilies(family).value(0);

    const int h = 128;
    QImage image(436, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Disc.
    QLinearGradient gold(0, 8, 0, 120);
    gold.setColorAt(0, QColor(0xE7, 0xC4, 0x6A));
    gold.setColorAt(1, QColor(0xD0, 0xB0, 0x6A));
    p.setBrush(gold);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QRectF(8, 8, 112, 112));

    // Sound wave across the lower half.
    const QColor ink(0x1F, 0x1A, 0x12);
    QPen wavePen(ink, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(wavePen);
    const int bars[] = {10, 22, 34, 18, 28, 12};
    for (int i = 0; i < 6; ++i) {
        const qreal x = 30 + i * 13.5;
        p.drawLine(QPointF(x, 84 - bars[i] / 2.0), QPointF(x, 84 + bars[i] / 2.0));
    }

    // Quill: a leaf-shaped vane from the upper right down to a nib at the wave.
    QPainterPath vane;
    vane.moveTo(100, 20);
    vane.cubicTo(70, 26, 52, 48, 50, 74);
    vane.cubicTo(66, 62, 88, 48, 100, 20);
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawPath(vane);
    p.setPen(QPen(gold, 2.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(96, 26), QPointF(54, 72));
    p.setPen(QPen(ink, 3.5, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(50, 74), QPointF(44, 86));

    // Word mark.
    QFont font(name);
    font.setPixelSize(64);
    font.setWeight(QFont::Bold);
    p.setFont(font);
    p.setPen(QColor(0xF5, 0xF0, 0xE6));
    p.drawText(QRectF(136, 0, 300, h), Qt::AlignVCenter | Qt::AlignLeft,
               QStringLiteral("Quillmark"));
    p.end();
    return image.save(QString::fromLocal8Bit(argv[2])) ? 0 : 4;
}
