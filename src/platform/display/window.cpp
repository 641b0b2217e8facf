#include "platform/display/window.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/display/label.h"
#include "platform/display/ui.h"
#include "platform/display/webview.h"
#include "platform/display/widget.h"

namespace cvn::ui {
namespace {

// How long work waiting for the window's first frame waits at most once the window is shown.
constexpr guint kFirstFrameLimitMs = 2000;

}  // namespace

struct Window::Impl {
  GtkWidget* window = nullptr;    // the toplevel; GTK holds it until it is destroyed
  GtkWidget* fixed = nullptr;     // the child area, owned by the window
  GdkWindow* filtered = nullptr;  // where the client-message filter sits
  int width = 0;
  int height = 0;
  PaintFn paint;
  std::function<void()> onOk;
  std::function<void()> onCancel;
  std::function<void(const CopyData&)> onCopyData;
  GMainLoop* loop = nullptr;              // the modal run's, while it runs
  std::function<void()> afterFirstFrame;  // waiting for the first frame
  std::function<void()> onShown;          // run once RunModal has shown the window
  guint firstFrameSource = 0;             // the idle that runs it, once the frame is drawn
  guint firstFrameFallback = 0;           // the time limit on waiting for that frame
  bool ended = false;
  int result = -1;
};

// The GTK signal handlers and the X event filter. No exception may leave them: GTK and GDK call
// them from C.
struct WindowGlue {
  static void Report(const char* what) { std::fprintf(stderr, "cvn: window %s failed\n", what); }

  static void Call(const std::function<void()>& fn, const char* what) {
    if (!fn) return;
    try {
      std::function<void()> copy = fn;  // the callback may replace the window's own copy
      copy();
    } catch (...) {
      Report(what);
    }
  }

  static gboolean Draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    // The toplevel draws in the frame clock's paint phase, its children right after it in the
    // same frame. A plain idle ranks below the clock's own dispatch, so it runs once that whole
    // frame is over: the waiting work starts right after the first frame.
    if (impl->afterFirstFrame && impl->firstFrameSource == 0) {
      impl->firstFrameSource = g_idle_add(&WindowGlue::FirstFrameDrawn, impl);
    }
    const int w = gtk_widget_get_allocated_width(widget);
    const int h = gtk_widget_get_allocated_height(widget);
    // A fresh window's pixels are black; the picture is blended over them.
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    if (impl->paint) {
      cairo_save(cr);
      try {
        gfx::Canvas canvas(cr, w, h);
        impl->paint(canvas);
      } catch (...) {
        Report("background paint");
      }
      cairo_restore(cr);
    }
    return FALSE;  // the children draw over it
  }

  static gboolean Key(GtkWidget* widget, GdkEventKey* event, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    switch (event->keyval) {
      case GDK_KEY_Escape: Call(impl->onCancel, "cancel"); return TRUE;
      case GDK_KEY_Return:
      case GDK_KEY_KP_Enter:
      case GDK_KEY_ISO_Enter: {
        // A child with the keyboard focus (a web page's form) takes Enter itself, as a control
        // that wants every key does in a dialog; the controls drawn here take no focus.
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
        if (focus != nullptr && gtk_widget_has_focus(focus)) return FALSE;
        Call(impl->onOk, "ok");
        return TRUE;
      }
      default: return FALSE;
    }
  }

  // The window manager's close request: the window stays until the cancel callback ends it.
  static gboolean Delete(GtkWidget*, GdkEvent*, gpointer data) {
    Call(static_cast<Window::Impl*>(data)->onCancel, "cancel");
    return TRUE;
  }

  // A press on the background itself (the toplevel's own GdkWindow; controls and other children
  // with windows of their own get theirs) moves the window.
  static gboolean Press(GtkWidget* widget, GdkEventButton* event, gpointer) {
    if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return FALSE;
    if (event->window != gtk_widget_get_window(widget)) return FALSE;
    gtk_window_begin_move_drag(GTK_WINDOW(widget), static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                               static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }

  // Main loop sources: the first frame drawn, or no frame within the limit.
  static gboolean FirstFrameDrawn(gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    impl->firstFrameSource = 0;
    RunAfterFirstFrame(impl);
    return G_SOURCE_REMOVE;
  }
  static gboolean NoFirstFrame(gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    impl->firstFrameFallback = 0;
    RunAfterFirstFrame(impl);
    return G_SOURCE_REMOVE;
  }

  // A window that is never drawn (a window manager that holds its map back, say) must not hold
  // back the work waiting for its first frame for ever.
  static void Shown(Window::Impl* impl) {
    if (impl->afterFirstFrame && impl->firstFrameFallback == 0) {
      impl->firstFrameFallback = g_timeout_add(kFirstFrameLimitMs, &NoFirstFrame, impl);
    }
  }

  static void RunAfterFirstFrame(Window::Impl* impl) {
    CancelFirstFrame(impl, false);
    std::function<void()> fn = std::move(impl->afterFirstFrame);
    impl->afterFirstFrame = nullptr;
    if (impl->window == nullptr) return;
    // One round trip, so that the X server has drawn the frame before the work holds the loop.
    gdk_display_sync(gtk_widget_get_display(impl->window));
    Call(fn, "first-frame work");
  }

  // Removes the waiting sources (and, with `forget`, the work itself: the window is gone).
  static void CancelFirstFrame(Window::Impl* impl, bool forget) {
    if (impl->firstFrameSource != 0) g_source_remove(impl->firstFrameSource);
    if (impl->firstFrameFallback != 0) g_source_remove(impl->firstFrameFallback);
    impl->firstFrameSource = 0;
    impl->firstFrameFallback = 0;
    if (forget) impl->afterFirstFrame = nullptr;
  }

  static void Destroyed(GtkWidget*, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    CancelFirstFrame(impl, true);
    if (impl->filtered != nullptr) {
      gdk_window_remove_filter(impl->filtered, &Filter, impl);
      impl->filtered = nullptr;
    }
    impl->window = nullptr;
    impl->fixed = nullptr;
    End(impl);
  }

  static void End(Window::Impl* impl) {
    impl->ended = true;
    CloseMessageBoxes();
    if (impl->loop != nullptr) g_main_loop_quit(impl->loop);
  }

  static GdkFilterReturn Filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Window::Impl*>(data);
    const auto* ev = static_cast<const XEvent*>(xevent);
    if (ev->type != ClientMessage || impl->window == nullptr) return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gtk_widget_get_display(impl->window);
    if (ev->xclient.message_type != gdk_x11_get_xatom_by_name_for_display(display, kCopyDataAtom)) {
      return GDK_FILTER_CONTINUE;
    }
    CopyData copy;
    if (ev->xclient.format == 32) {
      copy.sender = static_cast<unsigned long>(ev->xclient.data.l[0]);
      copy.value = ev->xclient.data.l[1];
      copy.size = ev->xclient.data.l[2];
      copy.property = static_cast<unsigned long>(ev->xclient.data.l[3]);
    }
    if (impl->onCopyData) {
      try {
        auto onCopyData = impl->onCopyData;
        onCopyData(copy);
      } catch (...) {
        Report("copy-data");
      }
    }
    return GDK_FILTER_REMOVE;
  }
};

Window::Window(const Rect& place) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.onCancel = [this] { EndModal(2); };  // as a dialog's cancel: IDCANCEL
  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(impl.window);
  gtk_window_set_decorated(window, FALSE);
  // Resizable, with its size held by geometry hints (MoveTo). A window that may not be resized
  // takes its content's natural size, and a web view's natural size is its page's: a page laid
  // out before the view had its place grew the window to the page's width and height. Children
  // ask for nothing more than their set sizes as a minimum, so the hints hold.
  gtk_window_set_resizable(window, TRUE);
  gtk_widget_set_app_paintable(impl.window, TRUE);
  gtk_widget_add_events(impl.window, GDK_BUTTON_PRESS_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(impl.window, "draw", G_CALLBACK(&WindowGlue::Draw), &impl);
  g_signal_connect(impl.window, "key-press-event", G_CALLBACK(&WindowGlue::Key), &impl);
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(&WindowGlue::Delete), &impl);
  g_signal_connect(impl.window, "button-press-event", G_CALLBACK(&WindowGlue::Press), &impl);
  g_signal_connect(impl.window, "destroy", G_CALLBACK(&WindowGlue::Destroyed), &impl);
  impl.fixed = gtk_fixed_new();
  gtk_container_add(GTK_CONTAINER(impl.window), impl.fixed);
  gtk_widget_show(impl.fixed);
  MoveTo(place.x, place.y, place.width, place.height);
  gtk_widget_realize(impl.window);
  impl.filtered = gtk_widget_get_window(impl.window);
  gdk_window_add_filter(impl.filtered, &WindowGlue::Filter, &impl);
}

Window::~Window() {
  WindowGlue::CancelFirstFrame(impl_.get(), true);
  if (impl_->window != nullptr) {
    g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
    if (impl_->filtered != nullptr) gdk_window_remove_filter(impl_->filtered, &WindowGlue::Filter, impl_.get());
    gtk_widget_destroy(impl_->window);
  }
}

void Window::SetTitle(const std::string& utf8Title) {
  if (impl_->window != nullptr) gtk_window_set_title(GTK_WINDOW(impl_->window), utf8Title.c_str());
}

void Window::SetIcon(const gfx::Image& picture) {
  if (impl_->window == nullptr) return;
  if (picture.empty()) {
    gtk_window_set_icon(GTK_WINDOW(impl_->window), nullptr);
    return;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, picture.width, picture.height);
  if (pixbuf == nullptr) return;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const gfx::Bgra p = picture.At(x, y);
      guchar* out =
          pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) + static_cast<std::size_t>(x) * 4;
      out[0] = p.r;
      out[1] = p.g;
      out[2] = p.b;
      out[3] = picture.hasAlpha ? p.a : 255;
    }
  }
  gtk_window_set_icon(GTK_WINDOW(impl_->window), pixbuf);
  g_object_unref(pixbuf);
}

void Window::SetBackgroundPaint(PaintFn paint) {
  impl_->paint = std::move(paint);
  if (impl_->window != nullptr) gtk_widget_queue_draw(impl_->window);
}

void Window::SetShape(const std::vector<Rect>& rectangles) {
  if (impl_->window == nullptr) return;
  if (rectangles.empty()) {
    gtk_widget_shape_combine_region(impl_->window, nullptr);
    return;
  }
  std::vector<cairo_rectangle_int_t> rects;
  rects.reserve(rectangles.size());
  for (const Rect& r : rectangles) {
    if (r.width > 0 && r.height > 0) rects.push_back({r.x, r.y, r.width, r.height});
  }
  // One call for all rectangles: a union per rectangle costs ten times as much.
  cairo_region_t* region = cairo_region_create_rectangles(rects.data(), static_cast<int>(rects.size()));
  gtk_widget_shape_combine_region(impl_->window, region);
  cairo_region_destroy(region);
}

void Window::SetKeepAbove(bool above) {
  if (impl_->window != nullptr) gtk_window_set_keep_above(GTK_WINDOW(impl_->window), above ? TRUE : FALSE);
}

void Window::MoveTo(int x, int y, int width, int height) {
  if (impl_->window == nullptr) return;
  impl_->width = std::max(width, 1);
  impl_->height = std::max(height, 1);
  GtkWindow* window = GTK_WINDOW(impl_->window);
  GdkGeometry size{};
  size.min_width = size.max_width = impl_->width;
  size.min_height = size.max_height = impl_->height;
  gtk_window_set_geometry_hints(window, nullptr, &size,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_widget_set_size_request(impl_->window, impl_->width, impl_->height);
  gtk_window_resize(window, impl_->width, impl_->height);
  gtk_window_move(window, x, y);
}

Rect Window::GetRect() const {
  if (impl_->window == nullptr) return {};
  Rect r;
  gtk_window_get_position(GTK_WINDOW(impl_->window), &r.x, &r.y);
  r.width = impl_->width;
  r.height = impl_->height;
  return r;
}

void Window::Minimize() {
  if (impl_->window != nullptr) gtk_window_iconify(GTK_WINDOW(impl_->window));
}

void Window::ShowNormal() {
  if (impl_->window == nullptr) return;
  gtk_widget_show(impl_->window);
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  WindowGlue::Shown(impl_.get());
}

void Window::Present() {
  if (impl_->window != nullptr) gtk_window_present_with_time(GTK_WINDOW(impl_->window), GDK_CURRENT_TIME);
}

bool Window::IsVisible() const { return impl_->window != nullptr && gtk_widget_get_visible(impl_->window); }

unsigned long Window::Xid() const {
  if (impl_->window == nullptr) return 0;
  GdkWindow* window = gtk_widget_get_window(impl_->window);
  return window != nullptr ? gdk_x11_window_get_xid(window) : 0;
}

bool Window::Put(Widget& widget) { return impl_->fixed != nullptr && widget.PutInto(impl_->fixed); }

bool Window::Put(WebView& view, const Rect& place) {
  GtkWidget* widget = view.widget();
  if (impl_->fixed == nullptr || view.forNewWindows() || gtk_widget_get_parent(widget) != nullptr) return false;
  gtk_widget_set_size_request(widget, std::max(place.width, 0), std::max(place.height, 0));
  gtk_fixed_put(GTK_FIXED(impl_->fixed), widget, place.x, place.y);
  gtk_widget_show(widget);
  return true;
}

bool Window::Put(TextLabel& label, const Rect& place) {
  if (impl_->fixed == nullptr || label.widget_ == nullptr || gtk_widget_get_parent(label.widget_) != nullptr) {
    return false;
  }
  gtk_widget_set_size_request(label.widget_, std::max(place.width, 0), std::max(place.height, 0));
  gtk_fixed_put(GTK_FIXED(impl_->fixed), label.widget_, place.x, place.y);
  return true;
}

void Window::AfterFirstFrame(std::function<void()> fn) {
  if (impl_->window == nullptr) return;
  impl_->afterFirstFrame = std::move(fn);
  // Already on the screen: the next frame will do.
  if (gtk_widget_get_visible(impl_->window)) {
    gtk_widget_queue_draw(impl_->window);
    WindowGlue::Shown(impl_.get());
  }
}

void Window::SetOnOk(std::function<void()> onOk) { impl_->onOk = std::move(onOk); }
void Window::SetOnShown(std::function<void()> onShown) { impl_->onShown = std::move(onShown); }
void Window::SetOnCancel(std::function<void()> onCancel) { impl_->onCancel = std::move(onCancel); }
void Window::SetOnCopyData(std::function<void(const CopyData&)> onCopyData) {
  impl_->onCopyData = std::move(onCopyData);
}

int Window::RunModal() {
  Impl& impl = *impl_;
  if (impl.window != nullptr && !impl.ended) {
    gtk_widget_show(impl.window);
    WindowGlue::Shown(&impl);
    if (impl.onShown) {
      // The map request reaches the X server before the callback acts on the window being shown.
      gdk_display_flush(gtk_widget_get_display(impl.window));
      WindowGlue::Call(std::exchange(impl.onShown, nullptr), "shown");
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    impl.loop = loop;
    g_main_loop_run(loop);
    impl.loop = nullptr;
    g_main_loop_unref(loop);
  }
  if (impl.window != nullptr) gtk_widget_destroy(impl.window);  // clears impl.window
  return impl.result;
}

void Window::EndModal(int result) {
  impl_->result = result;
  WindowGlue::End(impl_.get());
}

void Window::Destroy() {
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
}

bool Window::IsDestroyed() const { return impl_->window == nullptr; }

gfx::Image Window::Capture() const {
  if (impl_->window == nullptr || !gtk_widget_get_mapped(impl_->window)) return {};
  GdkWindow* window = gtk_widget_get_window(impl_->window);
  const int width = gdk_window_get_width(window);
  const int height = gdk_window_get_height(window);
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
  if (pixbuf == nullptr) return {};
  gfx::Image image = gfx::Image::Make(width, height, false);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < height && !image.empty(); ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride) +
                        static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
      image.Set(x, y, gfx::Bgra{p[2], p[1], p[0], 255});
    }
  }
  g_object_unref(pixbuf);
  return image;
}

Rect PrimaryWorkArea() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return {};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Without a primary monitor set (RandR), the first one is the primary one.
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return Rect{area.x, area.y, area.width, area.height};
}

}  // namespace cvn::ui
