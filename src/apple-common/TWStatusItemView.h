// TWStatusItemView: the application's status item in the system tray, over
// QSystemTrayIcon. It draws one of five images (a 16 x 16 image centred in the
// item, over a highlight when highlighted), toggles its highlight on a click
// and sends its action, and sends its alternate action on a middle click (the
// place of the Option-click). On a dark panel (the colour scheme of
// TWStatusAppearance) it shows the highlight image. The item's place on screen
// is the tray icon's geometry, or else a small rect at the pointer where the
// last click happened. Main thread only.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSystemTrayIcon>

#include <functional>
#include <optional>

class TWStatusItemView;

using TWStatusItemAction = std::function<void(TWStatusItemView *sender)>;

// Which of the five images the item shows.
enum class TWStatusItemImage { Default, Highlight, Alternate, Paused, AlternatePause };
// The image choice: the alternate image when asked for, else the default; the
// highlight image on a dark panel (unless the alternate image was chosen) and
// when highlighted; when paused, the alternate pause image if highlighted,
// else the paused image.
TWStatusItemImage TWStatusItemChooseImage(bool highlighted, bool useAlternateImage, bool paused,
                                          bool darkPanel);

class TWStatusItemView : public QObject {
    Q_OBJECT
  public:
    // Takes the item (not owned) and follows its clicks.
    explicit TWStatusItemView(QSystemTrayIcon *statusItem, QObject *parent = nullptr);
    ~TWStatusItemView() override;

    bool isHighlighted() const { return isHighlighted_; }
    void setIsHighlighted(bool value);
    bool useAlternateImage() const { return useAlternateImage_; }
    void setUseAlternateImage(bool value);
    bool isPaused() const { return isPaused_; }
    void setIsPaused(bool value);

    QSystemTrayIcon *statusItem() const { return statusItem_; }

    // Targets are not owned: an action is sent only while its target lives.
    QObject *target() const { return target_; }
    void setTarget(QObject *target) { target_ = target; }
    void setAction(TWStatusItemAction action) { action_ = std::move(action); }
    bool hasAction() const { return static_cast<bool>(action_); }
    QObject *alternateTarget() const { return alternateTarget_; }
    void setAlternateTarget(QObject *target) { alternateTarget_ = target; }
    void setAlternateAction(TWStatusItemAction action) { alternateAction_ = std::move(action); }
    bool hasAlternateAction() const { return static_cast<bool>(alternateAction_); }

    QImage defaultImage() const { return defaultImage_; }
    void setDefaultImage(const QImage &image);
    QImage highlightImage() const { return highlightImage_; }
    void setHighlightImage(const QImage &image);
    QImage alternateImage() const { return alternateImage_; }
    void setAlternateImage(const QImage &image);
    QImage pausedImage() const { return pausedImage_; }
    void setPausedImage(const QImage &image);
    QImage alternatePauseImage() const { return alternatePauseImage_; }
    void setAlternatePauseImage(const QImage &image);

    // The dark panel follows the colour scheme unless set here.
    bool darkPanel() const;
    void setDarkPanelOverride(std::optional<bool> dark)
    {
        darkOverride_ = dark;
        display();
    }

    // A click: with the alternate flag (the middle button) the alternate
    // action, else the highlight toggles and the action is sent.
    virtual void mouseDown(bool alternate);
    // The item's size: the icon's geometry, else 22 x 22.
    QSizeF bounds() const;
    // The item's place on screen (global, y down).
    QRectF frame() const;
    // The image the item shows now.
    TWStatusItemImage chosenImage() const;
    // The item drawn at the size and scale: the highlight background when
    // highlighted, then the chosen image at 16 x 16, centred.
    QImage drawRect(QSizeF bounds, double scale) const;
    // Draws again and hands the picture to the tray icon.
    void display();

  Q_SIGNALS:
    // The item's place changed (seen at a click).
    void statusItemViewFrameDidChange();

  private:
    void Activated(QSystemTrayIcon::ActivationReason reason);

    QSystemTrayIcon *statusItem_ = nullptr;
    bool isHighlighted_ = false, useAlternateImage_ = false, isPaused_ = false;
    QPointer<QObject> target_, alternateTarget_;
    TWStatusItemAction action_, alternateAction_;
    QImage defaultImage_, highlightImage_, alternateImage_, pausedImage_, alternatePauseImage_;
    std::optional<bool> darkOverride_;
    QPointF lastClick_;
    bool haveClick_ = false;
    QRectF lastFrame_;
};
