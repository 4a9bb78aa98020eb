// An owning pointer for GLib-style objects where g_autoptr cannot go: class
// members, containers, and types whose headers declare no cleanup function.
// No GTK here (glib-object only), so the tray and other GIO users share it.
#pragma once

#include <glib-object.h>

#include <memory>

namespace mirvo::fw {

template <class T, auto Release>
struct GRelease {
  void operator()(T* p) const { Release(p); }
};

// Holds one reference (or the allocation) and gives it back with Release
// (g_object_unref unless told otherwise). unique_ptr never calls it on null.
template <class T, auto Release = &g_object_unref>
using GOwned = std::unique_ptr<T, GRelease<T, Release>>;

}  // namespace mirvo::fw
