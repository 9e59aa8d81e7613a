// MVStatusApplication: what the status window asks of the application
// delegate (preferences, statistics, dropped media files, the status item
// view, quitting). The delegate sets itself as the shared instance at launch;
// until then every call does nothing (or quits the event loop), so the status
// window also runs in tests and tools without one. Main thread only.
#pragma once

#include <QString>

class MVStatusItemView;

class MVStatusApplication {
  public:
    virtual ~MVStatusApplication();

    // The shared delegate (nil until set; not owned).
    static MVStatusApplication *shared();
    static void setShared(MVStatusApplication *delegate);

    // The preferences window, at a section (0 the first; 2 the remote).
    virtual void showPreferencesWindow(int section) { (void)section; }
    virtual void showStats(const QString &text) { (void)text; }
    // A media file handed over by a drop: the extension is checked against
    // the supported media types, then played or refused with an alert.
    virtual void setMediaFileFromDragAction(const QString &path, const QString &extension)
    {
        (void)path;
        (void)extension;
    }
    // The menu-bar icon's view (nil without one).
    virtual MVStatusItemView *statusView() const { return nullptr; }
    // Ends the application (the default quits the event loop).
    virtual void terminate();
    // The standard About panel.
    virtual void orderFrontStandardAboutPanel();
};
