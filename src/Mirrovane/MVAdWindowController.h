// MVAdWindowController: the announcement window. The image at the size the
// announcement asks for (or fitted to two thirds of the screen's width), a
// box that declines the announcement and a button that opens its action
// address; a click on the image opens the action address too and closes the
// window. The title is shown as plain text. Declining goes to the delegate
// (the application), which tells the announcement check. Main thread only.
#pragma once

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <memory>

class QCheckBox;
class QLabel;
class QPushButton;
class QWidget;

class MVAdWindowControllerDelegate {
  public:
    virtual ~MVAdWindowControllerDelegate() = default;
    // The user declined the announcement with this image address.
    virtual void InAppAdControllerIgnoreAd(const QString &imageURL) = 0;
    virtual void InAppAdControllerClearIgnoredAd() = 0;
};

class MVAdWindowController : public QObject {
    Q_OBJECT
  public:
    explicit MVAdWindowController(QObject *parent = nullptr);
    ~MVAdWindowController() override;

    // The size an image of these pixels is shown at on a screen this wide:
    // the width is the largest whole number at most the image's width whose
    // share of the screen's width is at most 0.666; the height keeps the
    // image's proportions (at least 1).
    static QSize fittedImageSize(QSize pixels, int screenWidth);

    QWidget *window() const { return window_.get(); }
    MVAdWindowControllerDelegate *appDelegate() const { return appDelegate_; }
    void setAppDelegate(MVAdWindowControllerDelegate *delegate) { appDelegate_ = delegate; }

    const QImage &backgroundImage() const { return backgroundImage_; }
    void setBackgroundImage(const QImage &image) { backgroundImage_ = image; }
    QLabel *backgroundImageView() const { return backgroundImageView_; }
    QWidget *windowView() const { return windowView_; }
    QCheckBox *dontShowButton() const { return dontShowButton_; }
    QPushButton *buyButton() const { return buyButton_; }
    const QString &imageURLString() const { return imageURLString_; }
    void setImageURLString(const QString &value) { imageURLString_ = value; }
    const QString &actionURLString() const { return actionURLString_; }
    void setActionURLString(const QString &value) { actionURLString_ = value; }
    const QString &titleString() const { return titleString_; }
    void setTitleString(const QString &value) { titleString_ = value; }
    int windowHeight() const { return windowHeight_; }
    int windowWidth() const { return windowWidth_; }
    bool inTrackingArea() const { return inTrackingArea_; }

    // Applies the title, the image and the size (the announcement's, when
    // both are positive, else fitted to the primary screen).
    void windowDidLoad();
    // Keeps the size; a positive one sizes the image view (w x h, with 5
    // points below it) and its tracking of the pointer.
    void setWindowHeight(int height, int width);
    void setAdvertismentImage(const QImage &image);
    void setAdvertismentTitle(const QString &title);
    // On closing: declines the announcement when the box is on. Always true.
    bool windowShouldClose();
    void mouseEntered();
    void mouseExited();
    void mouseDown();
    void buyPressed();
    void dontShowPressed();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

  private:
    // Opens the action address when it is an https address.
    void openActionAddress();

    std::unique_ptr<QWidget> window_;
    QWidget *windowView_ = nullptr;
    QLabel *backgroundImageView_ = nullptr;
    QCheckBox *dontShowButton_ = nullptr;
    QPushButton *buyButton_ = nullptr;
    MVAdWindowControllerDelegate *appDelegate_ = nullptr;
    QImage backgroundImage_;
    QString imageURLString_;
    QString actionURLString_;
    QString titleString_;
    int windowHeight_ = 0;
    int windowWidth_ = 0;
    bool inTrackingArea_ = false;
    bool closingAfterClick_ = false;
};
