// Developer asset generators: turn resource files into C source text so that
// images, raw sample data and a pre-encoded video frame can be compiled into a
// program as static arrays. An image becomes its raw pixel bytes (optionally
// reordered from RGBA to BGRA), a raw file an array of 16-bit integers, and an
// image one H.264 frame in Annex B form. Declarations go to the console
// (standard output) or to a file; diagnostics go to standard error. Used by
// the uninstalled developer tool twassetgen only.
#pragma once

#include <QImage>
#include <QString>

#include <optional>

// A decoded image in its natural layout: 8-bit grey, 16-bit grey, 8-bit RGB,
// 8-bit RGBA (not premultiplied) or 16-bit RGBA, rows padded as the decoder
// lays them out.
struct TWBitmapImageRep {
    QImage image;
    int pixelsWide() const { return image.width(); }
    int pixelsHigh() const { return image.height(); }
    int bitsPerSample() const;
    int samplesPerPixel() const;
    int bitsPerPixel() const { return image.depth(); }
    qsizetype bytesPerRow() const { return image.bytesPerLine(); }
    const uchar *bitmapData() const { return image.constBits(); }
};

// The image at the path, or nothing when it cannot be read. With flip, the
// pixel rows are swapped top to bottom (row i with row height - 1 - i).
std::optional<TWBitmapImageRep> TWRawImageDataOutputLoadImage(const QString &path, bool flip);

// True when the text is a C identifier that is not a keyword: the generators
// refuse every other variable name.
bool TWAssetGeneratorIsCIdentifier(const QString &name);

// Each generator answers true when it wrote its declarations.
class TWRawImageDataOutput {
  public:
    // Width, height, bits per component, bytes per row, length and the pixel
    // bytes, to the console.
    static bool withImagePath(const QString &imagePath, const QString &variableName);
    // The same declarations, written to the file (atomically).
    static bool withImagePath(const QString &imagePath, const QString &variableName, const QString &filePath);
    // As the file variant, with the image as 8-bit RGBA and each pixel
    // written as B, G, R, A.
    static bool withImagePathRGBAToBGRA(const QString &imagePath, const QString &variableName,
                                        const QString &filePath);
};

class TWRawFileToDataOutput {
  public:
    // The file as signed 16-bit values in the host's byte order (an odd last
    // byte is dropped), written as `short name[]` to the output file.
    static bool shortOutputWithFile(const QString &inputPath, const QString &outputPath,
                                    const QString &variableName);
};

// The context the file variant hands to the encoder.
struct CastH264 {
    QString variable;
    QString output;
};

class TWCastImageToStaticEncode {
  public:
    // The image encoded as one H.264 frame (Annex B, SPS and PPS in front),
    // declared as `name_LENGTH` and `name[]` on the console.
    static bool withImagePath(const QString &imagePath, const QString &variableName);
    // The same declarations, written to the file (atomically).
    static bool withImagePath(const QString &imagePath, const QString &variableName, const QString &filePath);
};

// The declaration text of an encoded frame: 21 bytes to a line.
QString TWCastImageToStaticEncodeDeclarations(const QString &variableName, const uint8_t *frame, size_t length);
