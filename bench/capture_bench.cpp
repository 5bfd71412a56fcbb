// Screen capture on a 1920x1080 Xvfb of its own: the shared-memory grab
// with damage tracking and the RGBA swap, against a bare XShmGetImage of the
// same rectangle; one changed line; an unchanged screen; the plain xcb grab.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <benchmark/benchmark.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <memory>

#include "bench/ratios.h"
#include "desktop/capture.h"
#include "desktop/desktop_x11.h"
#include "desktop/xvfb.h"

namespace tendra {
namespace {

struct screen {
  Xvfb x{"1920x1080x24"};
  Display* dpy = XOpenDisplay(nullptr);
  Window win = 0;
  GC gc = nullptr;
  unsigned long colour = 0;

  screen() {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    win = XCreateWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1920, 1080, 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(dpy, win);
    gc = XCreateGC(dpy, win, 0, nullptr);
    XSync(dpy, False);
  }
  ~screen() { XCloseDisplay(dpy); }
  // Repaints the whole screen, or a band of rows of it, in a new colour and
  // waits until it is done.
  void change(int y = 0, int height = 1080) {
    XSetForeground(dpy, gc, ++colour * 0x010203);
    XFillRectangle(dpy, win, gc, 0, y, 1920, static_cast<unsigned>(height));
    XSync(dpy, False);
  }
};

screen& theScreen() {
  static screen s;
  return s;
}

struct grabber {
  std::unique_ptr<DesktopPlatform> p;
  Monitor m;
  grabber() {
    p = std::move(NewX11Platform("")).value();
    (void)p->InputDesktop();
    m = OrderMonitors(p->Monitors())[0];
  }
};

void BM_BareShmGetImage(benchmark::State& state) {
  screen& s = theScreen();
  int scr = DefaultScreen(s.dpy);
  XShmSegmentInfo shm{};
  XImage* img = XShmCreateImage(s.dpy, DefaultVisual(s.dpy, scr), 24, ZPixmap, nullptr, &shm, 1920, 1080);
  shm.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(img->bytes_per_line) * img->height, IPC_CREAT | 0600);
  shm.shmaddr = img->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
  XShmAttach(s.dpy, &shm);
  XSync(s.dpy, False);
  shmctl(shm.shmid, IPC_RMID, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    s.change();
    state.ResumeTiming();
    XShmGetImage(s.dpy, DefaultRootWindow(s.dpy), img, 0, 0, AllPlanes);
    benchmark::DoNotOptimize(img->data[0]);
  }
  XShmDetach(s.dpy, &shm);
  img->data = nullptr;
  XDestroyImage(img);
  shmdt(shm.shmaddr);
}
BENCHMARK(BM_BareShmGetImage)->Unit(benchmark::kMillisecond);

void BM_FastGrabChanged(benchmark::State& state) {
  screen& s = theScreen();
  grabber g;
  auto cap = std::move(g.p->NewFastCapturer(g.m)).value();
  for (auto _ : state) {
    state.PauseTiming();
    s.change();
    state.ResumeTiming();
    auto got = cap->Grab(g.m);
    if (!got.ok() || !got->has_value()) state.SkipWithError("no new picture");
  }
}
BENCHMARK(BM_FastGrabChanged)->Unit(benchmark::kMillisecond);

// A line of text typed: only a band of 16 rows changed, and only it is
// grabbed and swapped.
void BM_FastGrabOneLine(benchmark::State& state) {
  screen& s = theScreen();
  grabber g;
  auto cap = std::move(g.p->NewFastCapturer(g.m)).value();
  (void)cap->Grab(g.m);
  for (auto _ : state) {
    state.PauseTiming();
    s.change(500, 16);
    state.ResumeTiming();
    auto got = cap->Grab(g.m);
    if (!got.ok() || !got->has_value()) state.SkipWithError("no new picture");
  }
}
BENCHMARK(BM_FastGrabOneLine)->Unit(benchmark::kMillisecond);

void BM_FastGrabUnchanged(benchmark::State& state) {
  theScreen();
  grabber g;
  auto cap = std::move(g.p->NewFastCapturer(g.m)).value();
  (void)cap->Grab(g.m);
  for (auto _ : state) {
    auto got = cap->Grab(g.m);
    if (!got.ok() || got->has_value()) state.SkipWithError("a grab of an unchanged screen");
  }
}
BENCHMARK(BM_FastGrabUnchanged)->Unit(benchmark::kMillisecond);

void BM_PlainGrab(benchmark::State& state) {
  theScreen();
  grabber g;
  auto cap = g.p->NewPlainCapturer();
  for (auto _ : state) {
    auto got = cap->Grab(g.m);
    if (!got.ok()) state.SkipWithError("plain grab failed");
  }
}
BENCHMARK(BM_PlainGrab)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tendra

int main(int argc, char** argv) {
  // Real time: the grab waits for the X server, which does the copying.
  // --no_ratios: a quick run whose times mean little (scripts/bench --short).
  static const tendra::bench::RatioPair pairs[] = {
      {"BM_FastGrabChanged", "BM_BareShmGetImage", "within 1.5x"},
  };
  return tendra::bench::RunWithRatios(argc, argv, pairs, tendra::bench::RatioTime::Real);
}
