#include "Mirrovane/MVStatusItemView.h"

#include <QBuffer>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QImageReader>
#include <QMimeData>
#include <QPainter>
#include <QPdfWriter>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include "Mirrovane/MVStatusApplication.h"
#include "Mirrovane/MVUITheme.h"

namespace {
constexpr char kPdfType[] = "application/pdf";

QImage StatusImage(const char *name)
{
    return MVUITheme::imageNamed(QString::fromLatin1(name), QSizeF(16, 16));
}
} // namespace

MVStatusItemView::MVStatusItemView(QSystemTrayIcon *statusItem, QObject *parent)
    : TWStatusItemView(statusItem, parent)
{
    setDefaultImage(StatusImage("black-status-bar"));
    setAlternateImage(StatusImage("green-status-bar"));
    setHighlightImage(StatusImage("white-status-bar"));
    setPausedImage(StatusImage("pause-status-bar"));
    setAlternatePauseImage(StatusImage("white-pause-status-bar"));
    QStringList types;
    for (const QByteArray &type : QImageReader::supportedMimeTypes()) types << QString::fromLatin1(type);
    types << QStringLiteral("text/rtf") << QString::fromLatin1(kPdfType);
    registerForDraggedTypes(types);
}

MVStatusItemView::~MVStatusItemView()
{
    for (auto setter : {&TWStatusItemView::setDefaultImage, &TWStatusItemView::setAlternateImage,
                        &TWStatusItemView::setHighlightImage, &TWStatusItemView::setPausedImage,
                        &TWStatusItemView::setAlternatePauseImage})
        (this->*setter)(QImage());
}

void MVStatusItemView::registerForDraggedTypes(const QStringList &types)
{
    for (const QString &type : types)
        if (!draggedTypes_.contains(type)) draggedTypes_ << type;
}

int MVStatusItemView::draggingEntered(const QMimeData *data)
{
    if (!data || !data->hasUrls()) return kMVDragOperationNone;
    // The last item decides, as the pasteboard's last item does.
    if (!data->urls().constLast().isLocalFile()) return kMVDragOperationNone;
    ++dragRedisplays_;
    display();
    return kMVDragOperationCopy;
}

void MVStatusItemView::draggingExited()
{
    qInfo("Exited");
    ++dragRedisplays_;
    display();
}

bool MVStatusItemView::prepareForDragOperation(const QMimeData *data)
{
    (void)data;
    ++dragRedisplays_;
    display();
    return true;
}

bool MVStatusItemView::performDragOperation(const QMimeData *data, bool startedHere)
{
    if (startedHere) return false;
    if (!data) return true;
    QStringList paths;
    for (const QUrl &url : data->urls())
        if (url.isLocalFile()) paths << url.toLocalFile();
    qInfo("url: %s", qUtf8Printable(paths.join(QLatin1String(", "))));
    MVStatusApplication *app = MVStatusApplication::shared();
    for (const QString &path : paths) {
        const QString extension = QFileInfo(path).suffix();
        if (extension.isEmpty()) continue;
        if (app) app->setMediaFileFromDragAction(path, extension);
    }
    return true;
}

int MVStatusItemView::sourceOperationMaskForDraggingContext(int context) const
{
    (void)context;
    return kMVDragOperationCopy;
}

QByteArray MVStatusItemView::provideDataForType(const QString &type) const
{
    if (type != QLatin1String(kPdfType)) return {};
    const QSizeF size = bounds();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter pdf(&buffer);
        pdf.setResolution(72);
        pdf.setPageSize(QPageSize(size, QPageSize::Point));
        pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&pdf);
        painter.drawImage(QRectF(QPointF(0, 0), size), drawRect(size, 2.0));
    }
    return bytes;
}

MVStatusItemDropFilter::MVStatusItemDropFilter(MVStatusItemView *view, QWidget *window)
    : QObject(window), view_(view)
{
    window->setAcceptDrops(true);
    window->installEventFilter(this);
}

bool MVStatusItemDropFilter::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto *drag = static_cast<QDragEnterEvent *>(event);
        if (view_->draggingEntered(drag->mimeData()) == kMVDragOperationCopy) {
            drag->setDropAction(Qt::CopyAction);
            drag->accept();
        } else {
            drag->ignore();
        }
        return true;
    }
    case QEvent::DragLeave:
        view_->draggingExited();
        return true;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        auto *source = qobject_cast<QWidget *>(drop->source());
        const bool startedHere = source && (source == watched || source->window() == watched);
        view_->prepareForDragOperation(drop->mimeData());
        if (view_->performDragOperation(drop->mimeData(), startedHere)) {
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
        } else {
            drop->ignore();
        }
        return true;
    }
    default:
        return QObject::eventFilter(watched, event);
    }
}
