// The developer asset generators: the declarations they write for images and
// raw files, the names they refuse, and one H.264 frame that a C compiler
// takes, ffprobe reads and ffmpeg decodes close to the source picture.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <string>

#include "apple-common/tools/TWAssetGenerators.h"

extern "C" const char *mv_twassetgen(void);  // MV_TWASSETGEN (the build writes it)

namespace {

struct Outcome {
    int status = -1;
    std::string out;
};

// Runs a shell command; its standard output and exit status.
Outcome Shell(const QString &command)
{
    Outcome run;
    FILE *pipe = popen(command.toUtf8().constData(), "r");
    if (!pipe) return run;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, n);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

QString Quote(const QString &text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

Outcome Tool(const QStringList &args)
{
    QString command = QString::fromUtf8(MV_TWASSETGEN);
    for (const QString &arg : args) command += QLatin1Char(' ') + Quote(arg);
    return Shell(command + QStringLiteral(" 2>/dev/null"));
}

std::string Read(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string("<missing>");
}

class AssetGenerators : public ::testing::Test {
  protected:
    QTemporaryDir dir;
    QString path(const char *name) const { return dir.filePath(QString::fromUtf8(name)); }
    QString image(const char *name, QImage picture) const
    {
        const QString file = path(name);
        EXPECT_TRUE(picture.save(file));
        return file;
    }
};

} // namespace

TEST_F(AssetGenerators, ImageDeclarationsOnTheConsoleAndInAFile)
{
    // A 2 x 1 RGBA image with unpadded rows; and an RGB image (24 bits a
    // pixel, rows padded to 4 bytes), whose components still have 8 bits.
    QImage rgba(2, 1, QImage::Format_RGBA8888);
    rgba.setPixelColor(0, 0, QColor(255, 0, 0, 255));
    rgba.setPixelColor(1, 0, QColor(0, 0, 255, 128));
    QImage rgb(3, 1, QImage::Format_RGB888);
    rgb.setPixelColor(0, 0, QColor(1, 2, 3));
    rgb.setPixelColor(1, 0, QColor(4, 5, 6));
    rgb.setPixelColor(2, 0, QColor(7, 8, 9));
    const struct {
        const char *file;
        QImage picture;
        const char *expected;
    } cases[] = {
        {"two.png", rgba,
         "uint32_t pic_width = 2;\nuint32_t pic_height = 1;\nuint32_t pic_bitsPerComponent = 8;\n"
         "uint32_t pic_bytesPerRow = 8;\nuint32_t pic_LENGTH = 8.000000;\n"
         "uint8_t pic[] = {255,0,0,255,0,0,255,128};\n"},
        {"rgb.png", rgb,
         "uint32_t pic_width = 3;\nuint32_t pic_height = 1;\nuint32_t pic_bitsPerComponent = 8;\n"
         "uint32_t pic_bytesPerRow = 12;\nuint32_t pic_LENGTH = 12.000000;\n"
         "uint8_t pic[] = {1,2,3,4,5,6,7,8,9,0,0,0};\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        const QString source = image(c.file, c.picture);
        const Outcome console = Tool({QStringLiteral("image"), source, QStringLiteral("pic")});
        EXPECT_EQ(console.status, 0);
        EXPECT_EQ(console.out, c.expected);
        const QString out = path("pic.c");
        EXPECT_EQ(Tool({QStringLiteral("image"), source, QStringLiteral("pic"), out}).status, 0);
        EXPECT_EQ(Read(out), c.expected);
    }
}

TEST_F(AssetGenerators, BGRAReordersEachPixel)
{
    QImage red(1, 1, QImage::Format_RGBA8888);
    red.setPixelColor(0, 0, QColor(255, 0, 0, 255));
    QImage two(2, 1, QImage::Format_RGB888); // no alpha in the file: opaque
    two.setPixelColor(0, 0, QColor(10, 20, 30));
    two.setPixelColor(1, 0, QColor(40, 50, 60));
    const QString out = path("bgra.c");
    ASSERT_EQ(Tool({QStringLiteral("bgra"), image("red.png", red), QStringLiteral("red"), out}).status, 0);
    EXPECT_NE(Read(out).find("\nuint8_t red[] = {0,0,255,255};\n"), std::string::npos) << Read(out);
    ASSERT_EQ(Tool({QStringLiteral("bgra"), image("two.png", two), QStringLiteral("two"), out}).status, 0);
    EXPECT_NE(Read(out).find("uint32_t two_bytesPerRow = 8;\n"), std::string::npos) << Read(out);
    EXPECT_NE(Read(out).find("\nuint8_t two[] = {30,20,10,255,60,50,40,255};\n"), std::string::npos) << Read(out);
}

TEST_F(AssetGenerators, RawFileAsShorts)
{
    const struct {
        QByteArray bytes;
        const char *expected;
    } cases[] = {
        {QByteArray("\x01\x00\xff\xff\x07", 5), "short samples[] = {\n1, -1\n};\n"}, // odd last byte dropped
        {QByteArray("\x00\x80\xff\x7f", 4), "short samples[] = {\n-32768, 32767\n};\n"},
    };
    for (const auto &c : cases) {
        QFile raw(path("raw.bin"));
        ASSERT_TRUE(raw.open(QIODevice::WriteOnly | QIODevice::Truncate));
        raw.write(c.bytes);
        raw.close();
        const QString out = path("raw.c");
        EXPECT_EQ(Tool({QStringLiteral("raw"), raw.fileName(), out, QStringLiteral("samples")}).status, 0);
        EXPECT_EQ(Read(out), c.expected);
    }
}

TEST_F(AssetGenerators, UnreadableInputsAndNamesThatAreNoIdentifierWriteNothing)
{
    QImage pixel(2, 2, QImage::Format_RGBA8888);
    pixel.fill(Qt::white);
    const QString source = image("pixel.png", pixel);
    const QString out = path("out.c");
    for (const char *name : {"bad name", "1st", "int", "a-b", "x[1]={0};int y", "", "n\xc3\xa4me"}) {
        SCOPED_TRACE(name);
        const QString variable = QString::fromUtf8(name);
        EXPECT_FALSE(TWAssetGeneratorIsCIdentifier(variable));
        EXPECT_EQ(Tool({QStringLiteral("image"), source, variable, out}).status, 1);
        EXPECT_EQ(Tool({QStringLiteral("h264"), source, variable, out}).status, 1);
        EXPECT_FALSE(QFile::exists(out));
    }
    for (const char *name : {"_x", "frame2", "Image_RGBA"}) EXPECT_TRUE(TWAssetGeneratorIsCIdentifier(name));
    EXPECT_EQ(Tool({QStringLiteral("image"), path("missing.png"), QStringLiteral("x"), out}).status, 1);
    EXPECT_EQ(Tool({QStringLiteral("raw"), path("missing.bin"), out, QStringLiteral("x")}).status, 1);
    EXPECT_FALSE(QFile::exists(out));
}

TEST(AssetGeneratorFrameText, TwentyOneBytesToALine)
{
    uint8_t frame[43];
    for (int i = 0; i < 43; i++) frame[i] = uint8_t(i * 6);
    const QString text = TWCastImageToStaticEncodeDeclarations(QStringLiteral("still"), frame, sizeof frame);
    const QStringList lines = text.split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 8) << text.toStdString();
    EXPECT_EQ(lines[0], QString());
    EXPECT_EQ(lines[1], QStringLiteral("const size_t still_LENGTH = 43;"));
    EXPECT_EQ(lines[3], QStringLiteral("const uint8_t still[] = {"));
    EXPECT_EQ(lines[4].count(QStringLiteral("0x")), 21);
    EXPECT_TRUE(lines[4].endsWith(QStringLiteral("0x78, ")));
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("0x00, 0x06, ")));
    EXPECT_EQ(lines[5].count(QStringLiteral("0x")), 21);
    EXPECT_TRUE(lines[5].endsWith(QStringLiteral(", ")));
    EXPECT_EQ(lines[6], QStringLiteral("0xfc};"));
    EXPECT_EQ(lines[7], QString());
}

TEST_F(AssetGenerators, OneFrameCompilesDecodesAndMatchesThePicture)
{
    const QString source = path("bars.png");
    ASSERT_EQ(Shell(QStringLiteral("ffmpeg -loglevel error -y -f lavfi -i smptebars=size=320x240 -frames:v 1 ") +
                    Quote(source))
                  .status,
              0);
    const QString out = path("frame.c");
    ASSERT_EQ(Tool({QStringLiteral("h264"), source, QStringLiteral("still_frame"), out}).status, 0);
    const QString text = QString::fromStdString(Read(out));

    // A translation unit with the declarations compiles.
    EXPECT_EQ(Shell(QStringLiteral("gcc -std=c11 -Wall -Werror -c -x c -include stddef.h -include stdint.h %1 -o %2")
                        .arg(Quote(out), Quote(path("frame.o"))))
                  .status,
              0);

    // The bytes, as the compiler would see them, make one decodable frame.
    QByteArray bytes;
    const QRegularExpression hex(QStringLiteral("0x([0-9a-f]{2})"));
    for (auto match = hex.globalMatch(text.section(QStringLiteral("[] = {"), 1)); match.hasNext();)
        bytes.append(char(match.next().captured(1).toInt(nullptr, 16)));
    const QRegularExpression length(QStringLiteral("const size_t still_frame_LENGTH = (\\d+);"));
    ASSERT_TRUE(length.match(text).hasMatch()) << text.left(200).toStdString();
    EXPECT_EQ(length.match(text).captured(1).toLongLong(), bytes.size());
    ASSERT_TRUE(bytes.startsWith(QByteArray("\x00\x00\x00\x01\x67", 5))) << "no SPS in front";
    QFile stream(path("frame.h264"));
    ASSERT_TRUE(stream.open(QIODevice::WriteOnly));
    stream.write(bytes);
    stream.close();
    const Outcome probe = Shell(QStringLiteral("ffprobe -v error -count_frames -show_entries "
                                           "stream=codec_name,width,height,nb_read_frames -of default=nw=1 ") +
                            Quote(stream.fileName()));
    EXPECT_EQ(probe.out, "codec_name=h264\nwidth=320\nheight=240\nnb_read_frames=1\n");

    const Outcome psnr = Shell(QStringLiteral("ffmpeg -hide_banner -i %1 -i %2 -lavfi "
                                          "'[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr' -f null - 2>&1")
                               .arg(Quote(stream.fileName()), Quote(source)));
    const QRegularExpression average(QStringLiteral("average:([0-9.]+|inf)"));
    const auto found = average.match(QString::fromStdString(psnr.out));
    ASSERT_TRUE(found.hasMatch()) << psnr.out;
    const double db = found.captured(1) == QLatin1String("inf") ? 99.0 : found.captured(1).toDouble();
    EXPECT_GT(db, 35.0);
}
