// How WebKit draws our pages: the process-wide set-up that runs before the
// web context exists, and the per-view setting that goes with it.
#include <malloc.h>

#include "framework/gtk_internal.h"

namespace mirvo::fw::gtk {

// Rendering policy, measured under Xvfb + xcompmgr (software GL) with PSS of
// host + WebKit processes, pet alone / pet + panel / all four windows
// (bench/idle-cost.mjs prints all of it side by side):
// - painting without compositing (policy NEVER, WebKit's DMABuf renderer
//   off, or GL unavailable to GDK) leaves stale pixels wherever a
//   transparent area is repainted: the pet drifted over its own earlier
//   frames and its glow grew opaque, a removed element stayed on screen.
//   Clearing the window before the view draws does not help: the stale
//   pixels are in WebKit's own backing store. Our windows are transparent,
//   so compositing stays on (206 / 248 / 283 MiB, but wrong);
// - compositing as WebKit sets it up (GL painting, DMABuf buffers):
//   287 / 456 / 758 MiB;
// - compositing with Skia painting on the CPU and frames handed over in
//   shared memory (prepare_renderer below): 243 / 318 / 429 MiB, the same
//   pixels; painting on the web process's main thread and two malloc arenas
//   per process take a further 30 MiB off the four windows (below).
// Every frame that changes is composited whole by the GL rasteriser on the
// CPU (llvmpipe here). Measured for each change a second, all processes
// together: about 1.8 % of a core in the 220 x 260 pet window, 3 % in the
// 520 x 720 main window (the page's rendering update, the composite, the
// host drawing the window again). In the main window a rounded clip around
// the page's layers made each frame five times as slow, and a layer turned
// at any angle half as slow again: the pages avoid both, and hold every
// resting motion to well under one change a second (css/pet.css,
// css/mirvo.css).
// WebKit's UseDamagingInformationForCompositing (composite only what
// changed) hands over shared-memory frames that hold nothing else: the
// window showed the changed area alone, over black. It stays off.
// An environment that sets WebKit's variables itself wins (bench and
// debugging).
void set_rendering_policy(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
}

void prepare_renderer() {
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  g_setenv("WEBKIT_DMABUF_RENDERER_FORCE_SHM", "1", FALSE);
  // Our pages are small: painting them on the web process's main thread
  // costs no visible time, and the painting threads' memory goes (about
  // 18 MiB with all four windows open).
  g_setenv("WEBKIT_SKIA_CPU_PAINTING_THREADS", "0", FALSE);
  // Every thread that allocates gets its own malloc arena by default (GL,
  // compositor and worker threads in the web process), and each keeps
  // freed memory of its own: two arenas per process hold about 25 MiB less
  // with four windows open and grow less over a busy day. The WebKit
  // processes read the variable when they start; this process sets it
  // for itself (one that started with it set has read it already).
  if (!g_getenv("MALLOC_ARENA_MAX")) {
    g_setenv("MALLOC_ARENA_MAX", "2", TRUE);
    mallopt(M_ARENA_MAX, 2);
  }
}

}  // namespace mirvo::fw::gtk
