// twassetgen: the developer asset generators on the command line.
//
//   twassetgen image IMAGE NAME [OUTPUT]     pixel bytes (console without OUTPUT)
//   twassetgen bgra IMAGE NAME OUTPUT        pixel bytes, each pixel as B, G, R, A
//   twassetgen raw INPUT OUTPUT NAME         the file as short[] values
//   twassetgen h264 IMAGE NAME [OUTPUT]      one H.264 frame in Annex B form
//
// Exits 0 when the declarations were written, 1 when not, 2 on bad usage.
#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include "apple-common/tools/TWAssetGenerators.h"
#include "h264/linux/TWH264X264Encoder.h"

static int Usage()
{
    std::fprintf(stderr, "usage: twassetgen image IMAGE NAME [OUTPUT]\n"
                         "       twassetgen bgra IMAGE NAME OUTPUT\n"
                         "       twassetgen raw INPUT OUTPUT NAME\n"
                         "       twassetgen h264 IMAGE NAME [OUTPUT]\n");
    return 2;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() < 3) return Usage();
    const QString &command = args[0];
    bool written = false;
    if (command == QLatin1String("image") && args.size() == 3) {
        written = TWRawImageDataOutput::withImagePath(args[1], args[2]);
    } else if (command == QLatin1String("image") && args.size() == 4) {
        written = TWRawImageDataOutput::withImagePath(args[1], args[2], args[3]);
    } else if (command == QLatin1String("bgra") && args.size() == 4) {
        written = TWRawImageDataOutput::withImagePathRGBAToBGRA(args[1], args[2], args[3]);
    } else if (command == QLatin1String("raw") && args.size() == 4) {
        written = TWRawFileToDataOutput::shortOutputWithFile(args[1], args[2], args[3]);
    } else if (command == QLatin1String("h264") && (args.size() == 3 || args.size() == 4)) {
        TWH264X264EncoderRegister();
        written = args.size() == 3 ? TWCastImageToStaticEncode::withImagePath(args[1], args[2])
                                   : TWCastImageToStaticEncode::withImagePath(args[1], args[2], args[3]);
    } else {
        return Usage();
    }
    return written ? 0 : 1;
}
