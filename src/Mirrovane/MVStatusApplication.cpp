#include "Mirrovane/MVStatusApplication.h"

#include <QApplication>
#include <QMessageBox>

namespace {
MVStatusApplication *gShared = nullptr;
}

MVStatusApplication::~MVStatusApplication()
{
    if (gShared == this) gShared = nullptr;
}

MVStatusApplication *MVStatusApplication::shared()
{
    return gShared;
}

void MVStatusApplication::setShared(MVStatusApplication *delegate)
{
    gShared = delegate;
}

void MVStatusApplication::terminate()
{
    QCoreApplication::quit();
}

void MVStatusApplication::orderFrontStandardAboutPanel()
{
    const QString name = QCoreApplication::applicationName().isEmpty() ? QStringLiteral("Mirrovane")
                                                                       : QCoreApplication::applicationName();
    // Plain text: the name and version are ours, but nothing here is markup.
    QMessageBox box(QMessageBox::Information, name,
                    (name + QLatin1Char(' ') + QCoreApplication::applicationVersion()).trimmed());
    box.setTextFormat(Qt::PlainText);
    box.exec();
}
