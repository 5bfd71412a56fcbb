// One redraw of a panel: the scene function and the Cairo/Pango drawing of
// it, at 96 and 144 DPI. The bar redraws 25 times a second while shown.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "records/brand.h"
#include "ui/canvas.h"
#include "ui/samples.h"
#include "ui/scenes.h"

namespace tendra {
namespace {

// Each benchmark names one sample view, and redraw rebuilds that view's scene and paints it into a
// pixel buffer on every iteration, so both steps are timed together. The logo, the canvas and the
// view are made once, before the loop. The benchmark's argument is a DPI that is divided by 96, so
// 144 draws at a scale of 1.5.
void redraw(benchmark::State& state, const char* key) {
  const double scale = static_cast<double>(state.range(0)) / 96;
  const Brand brand = BuiltinBrand();
  auto logo = DecodePNG(brand.Logo);
  PanelImageSet images;
  if (logo.ok()) images.emplace("logo", std::make_shared<DecodedImage>(*logo));
  SceneCanvas cv(images);
  Time now = Clock::now();
  const View view = sampleViews(now).at(key);
  std::vector<uint32_t> px;
  for (auto _ : state) {
    // Simulated time moves on by one frame, 1000 / 25 = 40 ms, so the scene function gets a new
    // time on each pass.
    now += std::chrono::milliseconds(40);
    const PanelScene scene =
        view.Screen == "connected" ? BarScene(view, brand, now, {}) : MainScene(view, brand, now, {});
    const int w = static_cast<int>(std::ceil(scene.W * scale)), h = static_cast<int>(std::ceil(scene.H * scale));
    px.resize(static_cast<size_t>(w) * h);
    cv.Draw(scene, scale, reinterpret_cast<uint8_t*>(px.data()), w, h, w * 4);
    benchmark::DoNotOptimize(px.data());
  }
}

void BM_RedrawCode(benchmark::State& s) { redraw(s, "2-code"); }
void BM_RedrawConsent(benchmark::State& s) { redraw(s, "3-consent"); }
void BM_RedrawBar(benchmark::State& s) { redraw(s, "4-connected"); }
BENCHMARK(BM_RedrawCode)->Arg(96)->Arg(144)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawConsent)->Arg(96)->Arg(144)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RedrawBar)->Arg(96)->Arg(144)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tendra

BENCHMARK_MAIN();
