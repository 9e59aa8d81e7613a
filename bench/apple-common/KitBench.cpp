// Repainting a row of kit buttons and text fields (the status window's
// controls) from their cached backgrounds, beside the obvious alternative of
// drawing every background from its attributes on every repaint. Offscreen
// platform, device pixel ratio 2. Counter: repaints per second.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>

#include <memory>
#include <vector>

#include "apple-common/TWButton.h"
#include "apple-common/TWStatusAppearance.h"
#include "apple-common/TWTextField.h"

namespace {

struct Row {
    std::unique_ptr<QWidget> window{new QWidget()};
    std::vector<TWButton *> buttons;
    std::vector<TWTextField *> fields;
    QImage target{QSize(440, 60) * 2, QImage::Format_ARGB32_Premultiplied};

    Row()
    {
        window->resize(440, 60);
        target.setDevicePixelRatio(2);
        for (int i = 0; i < 5; ++i) {
            TWButton *button = new TWButton(QRect(10 + 80 * i, 4, 80, 24), window.get());
            button->setHasBackground(true);
            button->setCachedPosition(i < 3 ? (uint64_t)i : 3);
            button->setButtonAttributes(TWStatusAppearance::buttonDrawingAttributes(false, false, false));
            buttons.push_back(button);
        }
        for (int i = 0; i < 3; ++i) {
            TWTextField *field = TWTextField::textFieldWithStyle((uint64_t)(i == 0   ? 3
                                                                            : i == 1 ? 1
                                                                                     : 0),
                                                                 window.get());
            field->setGeometry(10 + 140 * i, 32, 130, 24);
            fields.push_back(field);
        }
    }
    void Repaint(bool dropCaches)
    {
        if (dropCaches) {
            for (TWButton *b : buttons)
                b->cell()->clearCache();
            for (TWTextField *f : fields)
                f->cell()->clearCache();
        }
        target.fill(Qt::transparent);
        window->render(&target, QPoint(), QRegion(), QWidget::DrawChildren);
    }
};

void BM_RepaintFromCache(benchmark::State &state)
{
    Row row;
    row.Repaint(false);
    for (auto _ : state)
        row.Repaint(false);
    state.counters["repaints/s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RepaintFromCache)->Unit(benchmark::kMicrosecond);

void BM_RepaintDrawingEveryBackground(benchmark::State &state)
{
    Row row;
    for (auto _ : state)
        row.Repaint(true);
    state.counters["repaints/s"] =
        benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RepaintDrawingEveryBackground)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
