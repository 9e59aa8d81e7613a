#include "apple-common/tools/TWAssetGenerators.h"

#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "h264/TWH264Encoder.h"
#include "h264/TWPixelBuffer.h"
#include "h264/TWPixelBufferTransform.h"

namespace {

void Console(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void Diagnostic(const char *text) { std::fprintf(stderr, "%s\n", text); }

// Writes the text as UTF-8 through a temporary file renamed over the target.
bool WriteAtomically(const QString &text, const QString &path)
{
    QSaveFile file(path);
    const QByteArray bytes = text.toUtf8();
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        std::fprintf(stderr, "error writing to file: %s\n", qPrintable(file.errorString()));
        return false;
    }
    return true;
}

bool CheckName(const QString &name)
{
    if (TWAssetGeneratorIsCIdentifier(name)) return true;
    std::fprintf(stderr, "invalid variable name: not a C identifier\n");
    return false;
}

// The six declarations of an image's pixel bytes, each line ended by `end`.
QString ImageDeclarations(const TWBitmapImageRep &rep, const QString &name, const QString &bytes, const char *end)
{
    const qsizetype bytesPerRow = rep.bytesPerRow();
    QString text;
    text += QString::asprintf("uint32_t %s_width = %i;%s", qPrintable(name), rep.pixelsWide(), end);
    text += QString::asprintf("uint32_t %s_height = %i;%s", qPrintable(name), rep.pixelsHigh(), end);
    text += QString::asprintf("uint32_t %s_bitsPerComponent = %i;%s", qPrintable(name), rep.bitsPerSample(), end);
    text += QString::asprintf("uint32_t %s_bytesPerRow = %i;%s", qPrintable(name), int(bytesPerRow), end);
    text += QString::asprintf("uint32_t %s_LENGTH = %f;%s", qPrintable(name),
                              double(bytesPerRow) * double(rep.pixelsHigh()), end);
    text += QStringLiteral("uint8_t ") + name + QStringLiteral("[] = {") + bytes + QStringLiteral("};") +
            QLatin1String(end);
    return text;
}

// Every byte of the first bytesPerRow x height bytes, comma-separated.
QString PixelBytes(const TWBitmapImageRep &rep)
{
    const size_t total = size_t(rep.bytesPerRow()) * size_t(rep.pixelsHigh());
    const uchar *data = rep.bitmapData();
    QString bytes;
    bytes.reserve(qsizetype(total * 4));
    for (size_t i = 0; i < total; i++) {
        bytes += QString::number(data[i]);
        if (i + 1 < total) bytes += QLatin1Char(',');
    }
    return bytes;
}

std::optional<TWBitmapImageRep> LoadForImageOutput(const QString &path)
{
    std::optional<TWBitmapImageRep> rep = TWRawImageDataOutputLoadImage(path, false);
    if (!rep) Diagnostic("TWRawImageDataOutputWithImagePath: invalid input image path.");
    return rep;
}

const char *const kKeywords[] = {
    "auto",     "break",    "case",     "char",     "const",     "continue", "default",  "do",
    "double",   "else",     "enum",     "extern",   "float",     "for",      "goto",     "if",
    "inline",   "int",      "long",     "register", "restrict",  "return",   "short",    "signed",
    "sizeof",   "static",   "struct",   "switch",   "typedef",   "union",    "unsigned", "void",
    "volatile", "while",    "_Alignas", "_Alignof", "_Atomic",   "_Bool",    "_Complex", "_Generic",
    "_Imaginary", "_Noreturn", "_Static_assert", "_Thread_local", "bool", "true", "false", "nullptr",
    "alignas",  "alignof",  "constexpr", "static_assert", "thread_local", "typeof", "typeof_unqual",
};

} // namespace

int TWBitmapImageRep::bitsPerSample() const
{
    switch (image.format()) {
    case QImage::Format_Grayscale16:
    case QImage::Format_RGBA64: return 16;
    default: return 8;
    }
}

int TWBitmapImageRep::samplesPerPixel() const
{
    switch (image.format()) {
    case QImage::Format_Grayscale8:
    case QImage::Format_Grayscale16: return 1;
    case QImage::Format_RGB888: return 3;
    default: return 4;
    }
}

std::optional<TWBitmapImageRep> TWRawImageDataOutputLoadImage(const QString &path, bool flip)
{
    QImage image;
    if (path.isEmpty() || !image.load(path) || image.isNull()) return std::nullopt;
    // One of the layouts a bitmap of the decoded file would have.
    QImage::Format format;
    switch (image.format()) {
    case QImage::Format_Grayscale8: format = QImage::Format_Grayscale8; break;
    case QImage::Format_Grayscale16: format = QImage::Format_Grayscale16; break;
    case QImage::Format_RGBX64:
    case QImage::Format_RGBA64:
    case QImage::Format_RGBA64_Premultiplied: format = QImage::Format_RGBA64; break;
    default: format = image.hasAlphaChannel() ? QImage::Format_RGBA8888 : QImage::Format_RGB888; break;
    }
    TWBitmapImageRep rep;
    rep.image = image.convertToFormat(format);
    if (rep.image.isNull()) return std::nullopt;
    if (flip) rep.image.mirror(false, true);
    // Row padding is written out too: make it zero, not whatever the
    // allocator left there.
    const qsizetype used = (qsizetype(rep.image.width()) * rep.image.depth() + 7) / 8;
    const qsizetype stride = rep.image.bytesPerLine();
    if (stride > used) {
        uchar *bits = rep.image.bits();
        for (int row = 0; row < rep.image.height(); row++)
            std::memset(bits + row * stride + used, 0, size_t(stride - used));
    }
    return rep;
}

bool TWAssetGeneratorIsCIdentifier(const QString &name)
{
    static const QRegularExpression identifier(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    if (!identifier.match(name).hasMatch()) return false;
    for (const char *keyword : kKeywords)
        if (name == QLatin1String(keyword)) return false;
    return true;
}

// ---- TWRawImageDataOutput ----

bool TWRawImageDataOutput::withImagePath(const QString &imagePath, const QString &variableName)
{
    if (!CheckName(variableName)) return false;
    const std::optional<TWBitmapImageRep> rep = LoadForImageOutput(imagePath);
    if (!rep) return false;
    Console(ImageDeclarations(*rep, variableName, PixelBytes(*rep), "\n"));
    return true;
}

bool TWRawImageDataOutput::withImagePath(const QString &imagePath, const QString &variableName,
                                         const QString &filePath)
{
    if (!CheckName(variableName)) return false;
    const std::optional<TWBitmapImageRep> rep = LoadForImageOutput(imagePath);
    if (!rep) return false;
    return WriteAtomically(ImageDeclarations(*rep, variableName, PixelBytes(*rep), "\n"), filePath);
}

bool TWRawImageDataOutput::withImagePathRGBAToBGRA(const QString &imagePath, const QString &variableName,
                                                   const QString &filePath)
{
    if (!CheckName(variableName)) return false;
    std::optional<TWBitmapImageRep> rep = LoadForImageOutput(imagePath);
    if (!rep) return false;
    // Four bytes a pixel whatever the file held.
    rep->image = rep->image.convertToFormat(QImage::Format_RGBA8888);
    const size_t total = size_t(rep->bytesPerRow()) * size_t(rep->pixelsHigh());
    const uchar *data = rep->bitmapData();
    QString bytes;
    bytes.reserve(qsizetype(total * 4));
    for (size_t i = 0; i + 4 <= total; i += 4) {
        bytes += QString::asprintf("%i,%i,%i,%i", data[i + 2], data[i + 1], data[i], data[i + 3]);
        if (i + 4 < total) bytes += QLatin1Char(',');
    }
    return WriteAtomically(ImageDeclarations(*rep, variableName, bytes, "\n"), filePath);
}

// ---- TWRawFileToDataOutput ----

bool TWRawFileToDataOutput::shortOutputWithFile(const QString &inputPath, const QString &outputPath,
                                                const QString &variableName)
{
    if (!CheckName(variableName)) return false;
    QFile input(inputPath);
    if (!input.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "error reading file: %s\n", qPrintable(input.errorString()));
        return false;
    }
    const QByteArray data = input.readAll();
    const qsizetype count = data.size() / 2;
    QString text = QStringLiteral("short ") + variableName + QStringLiteral("[] = {\n");
    text.reserve(text.size() + count * 8);
    for (qsizetype i = 0; i < count; i++) {
        int16_t value;
        std::memcpy(&value, data.constData() + 2 * i, sizeof value);
        text += QString::number(value);
        if (i + 1 < count) text += QStringLiteral(", ");
    }
    text += QStringLiteral("\n};\n");
    return WriteAtomically(text, outputPath);
}

// ---- TWCastImageToStaticEncode ----

QString TWCastImageToStaticEncodeDeclarations(const QString &variableName, const uint8_t *frame, size_t length)
{
    QString text = QString::asprintf("\nconst size_t %s_LENGTH = %zu;\n\n", qPrintable(variableName), length);
    text += QStringLiteral("const uint8_t ") + variableName + QStringLiteral("[] = {\n");
    text.reserve(text.size() + qsizetype(length) * 6 + qsizetype(length / 21) + 8);
    for (size_t i = 0; i < length; i++) {
        if (i > 0 && i % 21 == 0) text += QLatin1Char('\n');
        text += QString::asprintf("0x%02hhx", frame[i]);
        if (i + 1 < length) text += QStringLiteral(", ");
    }
    text += QStringLiteral("};\n");
    return text;
}

namespace {

struct EncodeContext {
    CastH264 holder;
    bool toFile = false;
    bool gotFrame = false;
    bool written = false;
};

void FrameCallback(TWH264EncoderRef, TWH264EncoderStatus, const uint8_t *avcC, uint64_t avcCLength,
                   const uint8_t *data, uint64_t dataLength, uint64_t, uint64_t, void *context)
{
    auto *encode = static_cast<EncodeContext *>(context);
    std::fprintf(stderr, "got bitstream. length: %zu\n", size_t(dataLength));
    if (encode->gotFrame || data == nullptr || dataLength == 0) return;
    encode->gotFrame = true;
    // The encoder's buffer is its own: convert a copy.
    std::vector<uint8_t> copy(data, data + dataLength);
    uint8_t *frame = copy.data();
    TWH264BitstreamContextRef state = nullptr;
    const int64_t converted = TWH264EncoderNALUToAnnexB(&frame, dataLength, avcC, avcCLength, &state);
    TWH264BitstreamContextFree(state);
    if (converted < 0) return;
    const size_t length = converted > 0 ? size_t(converted) : size_t(dataLength);
    const QString text = TWCastImageToStaticEncodeDeclarations(encode->holder.variable, frame, length);
    if (frame != copy.data()) std::free(frame);
    if (encode->toFile) {
        encode->written = WriteAtomically(text, encode->holder.output);
    } else {
        Console(text);
        encode->written = true;
    }
}

bool EncodeImage(const QString &imagePath, EncodeContext &context)
{
    if (!CheckName(context.holder.variable)) return false;
    std::optional<TWBitmapImageRep> rep = TWRawImageDataOutputLoadImage(imagePath, false);
    if (!rep) {
        Diagnostic("TWCastImageToStaticEncodeWithImagePath: invalid input image path.");
        return false;
    }
    rep->image = rep->image.convertToFormat(QImage::Format_RGBA8888);
    const int width = rep->pixelsWide(), height = rep->pixelsHigh();
    TWH264EncoderRef encoder = nullptr;
    const int32_t status = TWH264EncoderOpen(kTWH264EncoderTypeSoftware, 60, 1, 0, 2, 0, float(width), float(height),
                                             float(width), float(height), TWPixelBufferTypeYUV420, FrameCallback,
                                             nullptr, 4, &context, &encoder);
    if (status != kTWH264EncoderOK || encoder == nullptr) {
        Diagnostic("TWCastImageToStaticEncodeWithImagePath: failed to initialize H264 encoder");
        return false;
    }
    // The bitmap is wrapped, not copied: the buffer borrows its plane.
    TWPixelBufferRef source = TWPixelBufferCreate(TWPixelBufferTypeRGBA32, uint32_t(width), uint32_t(height));
    TWPixelBufferTransformRef transform = nullptr;
    if (source) {
        TWPixelBufferSetPlane(source, const_cast<uint8_t *>(rep->bitmapData()), 0);
        TWPixelBufferSetStride(source, int32_t(rep->bytesPerRow()), 0);
        TWPixelBufferSetPreservePlanes(source, true);
        transform = TWPixelBufferPixelTransformCreateEx(source, TWPixelBufferTypeYUV420, width, height, 0, 0);
    }
    TWPixelBufferRef converted = transform ? TWPixelBufferPixelTransform(transform, source) : nullptr;
    if (converted)
        TWH264EncoderEncode(encoder, converted, &context);
    else
        Diagnostic("TWCastImageToStaticEncodeWithImagePath: could not convert the image");
    TWH264EncoderClose(encoder);
    TWPixelBufferTransformDestroy(transform);
    TWPixelBufferDestroy(source);
    if (converted && !context.gotFrame) Diagnostic("TWCastImageToStaticEncodeWithImagePath: no frame came out");
    return context.written;
}

} // namespace

bool TWCastImageToStaticEncode::withImagePath(const QString &imagePath, const QString &variableName)
{
    EncodeContext context;
    context.holder.variable = variableName;
    return EncodeImage(imagePath, context);
}

bool TWCastImageToStaticEncode::withImagePath(const QString &imagePath, const QString &variableName,
                                              const QString &filePath)
{
    EncodeContext context;
    context.holder = CastH264{variableName, filePath};
    context.toFile = true;
    return EncodeImage(imagePath, context);
}
