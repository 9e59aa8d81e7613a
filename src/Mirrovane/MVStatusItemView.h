// MVStatusItemView: the application's menu-bar icon, the kit's status item
// view with the application's five images ("black-status-bar" plain,
// "green-status-bar" alternate, "white-status-bar" highlighted,
// "pause-status-bar" paused, "white-pause-status-bar" paused and
// highlighted), and the handling of files dropped for playback. Tray icons
// take no drops on X11 (neither the StatusNotifierItem nor the XEmbed
// protocol carries them), so the tray window forwards its drag events here
// (MVStatusItemDropFilter). Main thread only.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QStringList>

#include "apple-common/TWStatusItemView.h"

class QMimeData;
class QWidget;

// Drag operations, as the drag answers them.
enum : int {
    kMVDragOperationNone = 0,
    kMVDragOperationCopy = 1,
};

class MVStatusItemView : public TWStatusItemView {
    Q_OBJECT
  public:
    explicit MVStatusItemView(QSystemTrayIcon *statusItem, QObject *parent = nullptr);
    ~MVStatusItemView() override;

    // The MIME types the view registers for: the image types Qt can read,
    // RTF and PDF (the application adds its own list of types later).
    QStringList registeredDraggedTypes() const { return draggedTypes_; }
    void registerForDraggedTypes(const QStringList &types);

    // Copy when the drag carries a file URL, else none.
    int draggingEntered(const QMimeData *data);
    void draggingExited();
    bool prepareForDragOperation(const QMimeData *data);
    // False for a drag that started in this very view; otherwise every local
    // file with a non-empty extension goes, with its extension, to the
    // application delegate (which plays it or refuses it with an alert), the
    // others are skipped, and the drop succeeds.
    bool performDragOperation(const QMimeData *data, bool startedHere);
    int sourceOperationMaskForDraggingContext(int context) const;
    // The item's data for a type: for PDF the view drawn into a PDF page;
    // nothing for any other type.
    QByteArray provideDataForType(const QString &type) const;

    bool acceptsFirstMouse() const { return true; }
    bool acceptsFirstResponder() const { return true; }

    // How many times the view was drawn again for a drag (for tests).
    int dragRedisplays() const { return dragRedisplays_; }

  private:
    QStringList draggedTypes_;
    int dragRedisplays_ = 0;
};

// Forwards drag-enter, drag-leave and drop events of a window (the tray) to
// the status item view. Owned by the window it watches.
class MVStatusItemDropFilter : public QObject {
    Q_OBJECT
  public:
    MVStatusItemDropFilter(MVStatusItemView *view, QWidget *window);

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    MVStatusItemView *view_;
};
