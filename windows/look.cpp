/*
 * Gives the windows their look: one font name mapped to installed faces, fonts sized in pixels,
 * and pictures read from the program's resources.
 */
#include "windows/look.h"

#include <QBuffer>
#include <QFileInfo>
#include <QImageReader>
#include <QResource>
#include <QStringList>

void installFontSubstitutes()
{
    const QStringList faces = {QStringLiteral("Liberation Sans"), QStringLiteral("Arimo"),
                               QStringLiteral("DejaVu Sans")};
    // Substitutes are tried in this order and hold for fonts resolved afterwards, so this goes
    // before any window is built.
    QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"), faces);
}

QFont legacyFont(int pixelHeight, bool bold)
{
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}

QImage builtInPicture(const QString &name)
{
    QByteArray bytes = QResource(name).uncompressedData();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    // The type comes from the suffix, "png" for question.png; with detection off, a wrong suffix
    // gives a null image.
    QImageReader reader(&buffer, QFileInfo(name).suffix().toLatin1());
    reader.setAutoDetectImageFormat(false);
    return reader.read();
}

QPixmap builtInPixmap(const QString &name)
{
    return QPixmap::fromImage(builtInPicture(name));
}
