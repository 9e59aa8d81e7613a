// mirrovane: the desktop program. One instance per session: a second launch
// hands its documents (or a reopen) to the running one and ends.
//
//   mirrovane [FILE...]
#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "mirrovane-app/AppDelegate.h"
#include "mirrovane-app/MVAppWiring.h"
#include "mirrovane-app/MVSingleInstance.h"

namespace {
int signalPipe[2] = {-1, -1};

void OnSignal(int)
{
    const char byte = 1;
    ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    (void)ignored;
}
} // namespace

int main(int argc, char **argv)
{
    QApplication::setApplicationName(QStringLiteral("Mirrovane"));
    QApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QApplication::setDesktopFileName(QStringLiteral("mirrovane"));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    QStringList documents;
    const QStringList arguments = QApplication::arguments();
    bool options = true;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments[i];
        if (options && argument == QLatin1String("--")) {
            options = false;
            continue;
        }
        if (options && (argument == QLatin1String("-h") || argument == QLatin1String("--help"))) {
            std::printf("usage: mirrovane [FILE...]\n");
            return 0;
        }
        const QString path = MVAppDocumentPath(argument);
        if (!path.isEmpty()) documents << path;
        else std::fprintf(stderr, "mirrovane: not a local file: %s\n", qPrintable(argument));
    }

    MVSingleInstance instance;
    switch (instance.claim()) {
    case MVSingleInstance::Claim::OtherInstance:
        if (instance.forward(documents)) return 0;
        std::fprintf(stderr, "mirrovane: another instance runs but did not answer\n");
        return 1;
    case MVSingleInstance::Claim::NoBus:
        std::fprintf(stderr, "mirrovane: no session bus: running without the one-instance check\n");
        break;
    case MVSingleInstance::Claim::Owner: break;
    }

    AppDelegate delegate(MVAppDefaultFactories());
    QObject::connect(&instance, &MVSingleInstance::openRequested, &delegate, [&delegate](const QStringList &paths) {
        for (const QString &path : paths) delegate.applicationOpenFile(path);
    });
    QObject::connect(&instance, &MVSingleInstance::reopenRequested, &delegate,
                     [&delegate] { delegate.applicationShouldHandleReopen(); });
    QObject::connect(&app, &QGuiApplication::applicationStateChanged, &delegate, [&delegate](Qt::ApplicationState s) {
        if (s == Qt::ApplicationInactive) delegate.applicationWillResignActive();
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.applicationWillTerminate(); });

    // SIGINT and SIGTERM end the program through the event loop, so that quit
    // restores the audio devices.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) == 0) {
        auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
            char byte;
            ssize_t ignored = ::read(signalPipe[0], &byte, 1);
            (void)ignored;
            QCoreApplication::quit();
        });
        struct sigaction action = {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }

    for (const QString &path : documents) delegate.applicationOpenFile(path);
    QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
    return app.exec();
}
