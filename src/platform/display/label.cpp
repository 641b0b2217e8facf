/*
 * Wraps a GtkLabel that this object holds one reference to, from Create until destruction. Before
 * Create every method does nothing or returns empty or false. SetText, Show and Hide report each
 * change to the test hook after the GTK call.
 */
#include "platform/display/label.h"

#include <gtk/gtk.h>

namespace cvn::ui {

TextLabel::TextLabel() = default;

TextLabel::~TextLabel() {
  if (widget_ != nullptr) {
    // Destroying first takes the widget out of any parent; the unref then drops this object's own
    // reference so the widget can be freed.
    gtk_widget_destroy(widget_);
    g_object_unref(widget_);
  }
}

void TextLabel::Create(std::string_view utf8Text) {
  // A second Create keeps the first label and its text.
  if (widget_ != nullptr) return;
  const std::string text(utf8Text);
  widget_ = gtk_label_new(text.c_str());
  // Hold our own reference: the label lives as long as this object, packed or not.
  g_object_ref_sink(widget_);
  gtk_label_set_xalign(GTK_LABEL(widget_), 0.0f);
  gtk_label_set_yalign(GTK_LABEL(widget_), 0.0f);
  gtk_widget_show(widget_);
}

void TextLabel::SetTextLook(gfx::Rgb colour, double points) {
  if (widget_ == nullptr) return;
  PangoAttrList* attrs = pango_attr_list_new();
  // 65535 / 255 is 257, so 255 maps to 65535 and 128 to 32896.
  constexpr int kScale = 65535 / 255;  // 8-bit colour to Pango's 16-bit colour, exactly
  pango_attr_list_insert(attrs, pango_attr_foreground_new(static_cast<guint16>(colour.r * kScale),
                                                          static_cast<guint16>(colour.g * kScale),
                                                          static_cast<guint16>(colour.b * kScale)));
  // Pango sizes are in 1/PANGO_SCALE of a point, so 10.5 points becomes 10752.
  pango_attr_list_insert(attrs, pango_attr_size_new(static_cast<int>(points * PANGO_SCALE)));
  // Each call replaces the whole attribute list, so colour and size are always set together.
  gtk_label_set_attributes(GTK_LABEL(widget_), attrs);
  pango_attr_list_unref(attrs);
}

void TextLabel::SetText(std::string_view utf8Text) {
  if (widget_ == nullptr) return;
  const std::string text(utf8Text);
  gtk_label_set_text(GTK_LABEL(widget_), text.c_str());
  // The hook is told even when the new text equals the old.
  Tell("text:" + text);
}

std::string TextLabel::GetText() const {
  if (widget_ == nullptr) return {};
  const char* text = gtk_label_get_text(GTK_LABEL(widget_));
  return text != nullptr ? text : "";
}

void TextLabel::Show() {
  if (widget_ == nullptr) return;
  gtk_widget_show(widget_);
  Tell("show");
}

void TextLabel::Hide() {
  if (widget_ == nullptr) return;
  gtk_widget_hide(widget_);
  Tell("hide");
}

// This is the widget's own visible flag, not whether its window is on screen.
bool TextLabel::IsVisible() const { return widget_ != nullptr && gtk_widget_get_visible(widget_); }

}  // namespace cvn::ui
