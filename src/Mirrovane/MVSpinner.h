// MVSpinner: the small spinning progress indicator of the status window's rows
// and panel (16 x 16 points), stepped by the kit's clock while started.
// Main thread only.
#pragma once

#include <QWidget>

#include <cstdint>

class MVSpinner : public QWidget {
    Q_OBJECT
  public:
    explicit MVSpinner(QWidget *parent = nullptr);
    ~MVSpinner() override;
    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return animating_; }
    int phase() const { return phase_; }

  protected:
    void paintEvent(QPaintEvent *event) override;

  private:
    void Step();
    bool animating_ = false;
    int phase_ = 0;
    uint64_t token_ = 0;
};

// Shows (alpha 1) or hides (alpha 0) a view, as the rows and panel fade them.
void MVSetAlpha(QWidget *view, double alpha);
double MVAlpha(const QWidget *view);
