#include "platform/display/widget.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>

namespace cvn::ui {

// The GTK signal handlers. No exception may leave them: GTK calls them from C.
struct WidgetGlue {
  static gboolean Draw(GtkWidget* gtkWidget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<Widget*>(data);
    const int w = gtk_widget_get_allocated_width(gtkWidget);
    const int h = gtk_widget_get_allocated_height(gtkWidget);
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, w, h);
    cairo_clip(cr);
    int inset = 0;
    if (self->framed_) {
      // The border of a bordered child window: one black pixel all round, outside the client
      // area, drawn before the client area is painted.
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_set_source_rgb(cr, 0, 0, 0);
      cairo_rectangle(cr, 0, 0, w, h);
      cairo_rectangle(cr, 1, 1, std::max(w - 2, 0), std::max(h - 2, 0));
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_EVEN_ODD);
      cairo_fill(cr);
      cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
      cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
      inset = 1;
    }
    const int cw = std::max(w - 2 * inset, 0);
    const int ch = std::max(h - 2 * inset, 0);
    if (self->paint_ && cw > 0 && ch > 0) {
      cairo_translate(cr, inset, inset);
      cairo_rectangle(cr, 0, 0, cw, ch);
      cairo_clip(cr);
      try {
        gfx::Canvas canvas(cr, cw, ch);
        self->paint_(canvas);
      } catch (...) {
        std::fputs("paint callback failed\n", stderr);
      }
    }
    cairo_restore(cr);
    return FALSE;  // nothing else is drawn: the widget has no child
  }

  static gboolean Button(GtkWidget* gtkWidget, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Widget*>(data);
    if (event->button != GDK_BUTTON_PRIMARY) return TRUE;
    if (event->type == GDK_BUTTON_PRESS) {
      // The second press of a double click comes as GDK_BUTTON_PRESS too (its extra
      // 2BUTTON_PRESS event is ignored), so every press-release pair is one click.
      self->pressed_ = true;
    } else if (event->type == GDK_BUTTON_RELEASE && self->pressed_) {
      self->pressed_ = false;
      // The press grabbed the pointer, so the release comes here wherever it happens; it is a
      // click only inside the rectangle.
      const int w = gtk_widget_get_allocated_width(gtkWidget);
      const int h = gtk_widget_get_allocated_height(gtkWidget);
      if (event->x >= 0 && event->y >= 0 && event->x < w && event->y < h && self->click_) {
        try {
          Widget::ClickFn click = self->click_;  // the callback may replace the widget's own copy
          click();
        } catch (...) {
          std::fputs("click callback failed\n", stderr);
        }
      }
    }
    // Presses on a control stay with it (they do not reach the window behind, which would
    // start dragging).
    return TRUE;
  }
};

namespace {

GtkFixed* AsFixed(GtkWidget* w) { return w != nullptr && GTK_IS_FIXED(w) ? GTK_FIXED(w) : nullptr; }
GtkLayout* AsLayout(GtkWidget* w) { return w != nullptr && GTK_IS_LAYOUT(w) ? GTK_LAYOUT(w) : nullptr; }

}  // namespace

Widget::Widget(bool framed, bool takesInput) : framed_(framed) {
  if (takesInput) {
    // An event box without a visible window: it catches input over its whole rectangle with an
    // input-only window and draws into its parent's window, over what the parent painted.
    widget_ = gtk_event_box_new();
    g_object_ref_sink(widget_);
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(widget_), FALSE);
    gtk_widget_add_events(widget_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    g_signal_connect(widget_, "button-press-event", G_CALLBACK(&WidgetGlue::Button), this);
    g_signal_connect(widget_, "button-release-event", G_CALLBACK(&WidgetGlue::Button), this);
  } else {
    // No window at all: it draws into its parent's window and input goes to the parent.
    widget_ = gtk_drawing_area_new();
    g_object_ref_sink(widget_);
    gtk_widget_set_has_window(widget_, FALSE);
  }
  g_signal_connect(widget_, "draw", G_CALLBACK(&WidgetGlue::Draw), this);
}

Widget::~Widget() {
  g_signal_handlers_disconnect_by_data(widget_, this);
  gtk_widget_destroy(widget_);  // takes it out of its container
  g_object_unref(widget_);
}

void Widget::SetPaint(PaintFn paint) { paint_ = std::move(paint); }
void Widget::SetClick(ClickFn click) { click_ = std::move(click); }

void Widget::Move(int x, int y, int width, int height) {
  x_ = x;
  y_ = y;
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  gtk_widget_set_size_request(widget_, width_, height_);
  GtkWidget* parent = gtk_widget_get_parent(widget_);
  if (GtkFixed* fixed = AsFixed(parent)) gtk_fixed_move(fixed, widget_, x_, y_);
  else if (GtkLayout* layout = AsLayout(parent)) gtk_layout_move(layout, widget_, x_, y_);
}

bool Widget::PutInto(GtkWidget* container) {
  if (gtk_widget_get_parent(widget_) != nullptr) return false;
  if (GtkFixed* fixed = AsFixed(container)) gtk_fixed_put(fixed, widget_, x_, y_);
  else if (GtkLayout* layout = AsLayout(container)) gtk_layout_put(layout, widget_, x_, y_);
  else return false;
  return true;
}

void Widget::Show(bool visible) { gtk_widget_set_visible(widget_, visible); }

void Widget::Invalidate() { gtk_widget_queue_draw(widget_); }

void Widget::PaintNow() {
  if (!gtk_widget_is_drawable(widget_)) return;
  gtk_widget_queue_draw(widget_);
  GdkWindow* window = gtk_widget_get_window(widget_);  // the parent's: the widget has no window
  if (window == nullptr) return;
  // Deprecated since GTK 3.22 in favour of the frame clock, but the only way to have the
  // invalid area painted before returning, as a directly called paint handler does.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_process_updates(window, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gdk_display_flush(gtk_widget_get_display(widget_));
}

int Widget::clientWidth() const { return std::max(width_ - (framed_ ? 2 : 0), 0); }
int Widget::clientHeight() const { return std::max(height_ - (framed_ ? 2 : 0), 0); }

}  // namespace cvn::ui
