// MVScrollingLabel: one line of text that may be wider than the view. When it
// does not fit it is cut at the edge; each time the pointer enters, the text
// slides once to the left by its own width in ten seconds while a second copy
// slides in behind it, so the title ends where it began. While sliding, the
// outer 3 % of the view on each side fade out (an opacity mask). The slide is
// driven by the kit's clock (TWClock), so tests step it. Both labels show
// plain text only (titles come from outside). Main thread only.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <cstdint>

class QGraphicsOpacityEffect;

class MVScrollingLabel : public QWidget {
    Q_OBJECT
  public:
    // Takes the label (which sets font, colour and eliding): the view gets the
    // label's size and holds it at the origin.
    explicit MVScrollingLabel(QLabel *label, QWidget *parent = nullptr);
    ~MVScrollingLabel() override;

    QLabel *label() const { return label_; }
    QLabel *secondLabel() const { return secondLabel_; }
    // A null string (nil) shows empty labels and keeps frames and shouldScroll.
    QString text() const { return text_; }
    void setText(const QString &text);
    bool shouldScroll() const { return shouldScroll_; }
    bool animating() const { return animating_; }
    // The current slide offset in points (0 when still).
    double slideOffset() const { return offset_; }
    // True while the fading mask is applied.
    bool isMasked() const;

    void startAnimating();
    void stopAnimating();
    // Copies the label's colour and font to the second copy.
    void updateThemeInterface();

    static constexpr double kSlideSeconds = 10.0;

  protected:
    void enterEvent(QEnterEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

  private:
    void Step();
    void PlaceLabels();
    void EndSlide();

    QLabel *label_;
    QLabel *secondLabel_;
    QGraphicsOpacityEffect *mask_ = nullptr;
    QString text_;
    bool hasText_ = false;
    bool shouldScroll_ = false;
    bool animating_ = false;
    double textWidth_ = 0;
    double offset_ = 0;
    double started_ = 0;
    uint64_t token_ = 0;
};
