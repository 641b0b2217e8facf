// The demo game: what the launcher installs and starts as "cvn.exe". It opens a window showing
// the command line it was started with, so the last step of the launcher's road can be seen.
//
// The launcher hands its own environment to the game; two variables change what it does:
//   CVN_DEMO_GAME_SECONDS  the window closes by itself after this many seconds (1 to 3600), for
//                          a display nobody watches
//   CVN_DEMO_GAME_RECORD   once the window has been drawn, the command line is written to this
//                          file (one line), so a script knows the game is up and what it got
#include <gtk/gtk.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct GFreeChars {
  void operator()(char* p) const { g_free(p); }
};
using GChars = std::unique_ptr<char, GFreeChars>;

constexpr const char* kTitle = "Corvane (demo game)";

constexpr const char* kStyle = R"css(
window { background: #0b1a26; }
.title { color: #d9b45a; font: bold 30px serif; letter-spacing: 6px; }
.subtitle { color: #8fb3bf; font: 13px serif; letter-spacing: 3px; }
.caption { color: #e8d9a8; font: 14px sans-serif; }
.line { color: #ffffff; background: #13293a; font: 14px monospace; padding: 8px; }
.name { color: #8fb3bf; font: 13px sans-serif; }
.value { color: #ffffff; font: 13px monospace; }
.footer { color: #c9a24a; font: 13px sans-serif; }
)css";

// What each token of the launcher's game command line carries: the game executable, the login
// text from the portal page, the notification window (always 0), the launcher's window, "end".
constexpr const char* kTokenNames[] = {"program", "login token", "notification window", "launcher window",
                                       "terminator"};

std::string JoinArguments(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& a : args) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

// Seconds from CVN_DEMO_GAME_SECONDS, or 0 (stay open) when unset or not a number from 1 to 3600.
unsigned CloseAfterSeconds() {
  const char* text = std::getenv("CVN_DEMO_GAME_SECONDS");
  if (text == nullptr) return 0;
  const std::string_view s(text);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (error != std::errc{} || end != s.data() + s.size() || value < 1 || value > 3600) {
    std::cerr << "cvn.exe: CVN_DEMO_GAME_SECONDS=" << s << " is not a number of seconds from 1 to 3600; ignored\n";
    return 0;
  }
  return value;
}

GtkWidget* Label(const std::string& text, const char* style) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_style_context_add_class(gtk_widget_get_style_context(label), style);
  return label;
}

// A long text (the command line) wraps anywhere within the window's width.
GtkWidget* WrappedLabel(const std::string& text, const char* style) {
  GtkWidget* label = Label(text, style);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 80);
  return label;
}

// The emblem from the package's own data folder (next to this program), when it is there.
GtkWidget* Emblem() {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return nullptr;
  self[n] = '\0';
  GChars folder(g_path_get_dirname(self));
  GChars file(g_build_filename(folder.get(), "data", "emblem.png", nullptr));
  GObjectPtr<GdkPixbuf> picture(gdk_pixbuf_new_from_file_at_size(file.get(), 112, 112, nullptr));
  if (!picture) return nullptr;
  return gtk_image_new_from_pixbuf(picture.get());
}

struct Game {
  std::vector<std::string> args;
  std::string record;  // CVN_DEMO_GAME_RECORD
  unsigned secondsLeft = 0;
  GtkWidget* footer = nullptr;
  bool drawn = false;
};

void ShowSecondsLeft(Game& game) {
  const std::string text = "This window closes by itself in " + std::to_string(game.secondsLeft) + " s.";
  gtk_label_set_text(GTK_LABEL(game.footer), text.c_str());
}

// Main loop, once after the first frame: the pixels are on the server, so the game is visible.
gboolean AfterFirstFrame(gpointer data) {
  auto& game = *static_cast<Game*>(data);
  gdk_display_sync(gdk_display_get_default());
  std::cout << "cvn.exe: window shown" << std::endl;
  if (!game.record.empty()) {
    const std::string temporary = game.record + ".part";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out << JoinArguments(game.args) << '\n';
    }
    if (std::rename(temporary.c_str(), game.record.c_str()) != 0) {
      std::cerr << "cvn.exe: cannot write " << game.record << '\n';
    }
  }
  return G_SOURCE_REMOVE;
}

gboolean OnDraw(GtkWidget*, cairo_t*, gpointer data) {
  auto& game = *static_cast<Game*>(data);
  if (!game.drawn) {
    game.drawn = true;
    g_idle_add_full(G_PRIORITY_LOW, AfterFirstFrame, data, nullptr);
  }
  return FALSE;
}

gboolean Tick(gpointer data) {
  auto& game = *static_cast<Game*>(data);
  if (--game.secondsLeft == 0) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  ShowSecondsLeft(game);
  return G_SOURCE_CONTINUE;
}

GtkWidget* BuildWindow(Game& game) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  gtk_window_set_default_size(GTK_WINDOW(window), 760, 440);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_after(window, "draw", G_CALLBACK(OnDraw), &game);

  GtkWidget* page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_container_set_border_width(GTK_CONTAINER(page), 24);
  gtk_container_add(GTK_CONTAINER(window), page);

  GtkWidget* head = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 18);
  if (GtkWidget* emblem = Emblem()) gtk_box_pack_start(GTK_BOX(head), emblem, FALSE, FALSE, 0);
  GtkWidget* names = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  gtk_widget_set_valign(names, GTK_ALIGN_CENTER);
  gtk_box_pack_start(GTK_BOX(names), Label("CORVANE", "title"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(names), Label("the game would start here (demo)", "subtitle"), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(head), names, TRUE, TRUE, 0);
  gtk_box_pack_start(GTK_BOX(page), head, FALSE, FALSE, 0);

  gtk_box_pack_start(GTK_BOX(page), Label("The launcher started this program with the command line:", "caption"), FALSE,
                     FALSE, 0);
  gtk_box_pack_start(GTK_BOX(page), WrappedLabel(JoinArguments(game.args), "line"), FALSE, FALSE, 0);

  GtkWidget* grid = gtk_grid_new();
  gtk_grid_set_column_spacing(GTK_GRID(grid), 16);
  gtk_grid_set_row_spacing(GTK_GRID(grid), 3);
  // The launcher's form has five tokens ending in "end"; anything else is listed by position.
  const bool launcherForm = game.args.size() == 5 && game.args[4] == "end";
  for (std::size_t i = 0; i < game.args.size(); ++i) {
    const std::string name = launcherForm ? kTokenNames[i] : "argument " + std::to_string(i);
    gtk_grid_attach(GTK_GRID(grid), Label(name, "name"), 0, static_cast<int>(i), 1, 1);
    gtk_grid_attach(GTK_GRID(grid), WrappedLabel(game.args[i], "value"), 1, static_cast<int>(i), 1, 1);
  }
  gtk_box_pack_start(GTK_BOX(page), grid, FALSE, FALSE, 0);

  game.footer = Label("Close this window to end the demo.", "footer");
  gtk_widget_set_valign(game.footer, GTK_ALIGN_END);
  gtk_box_pack_start(GTK_BOX(page), game.footer, TRUE, TRUE, 0);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  Game game;
  game.args.assign(argv, argv + argc);  // before the toolkit takes its own options out
  std::cout << "cvn.exe: started with: " << JoinArguments(game.args) << std::endl;
  if (const char* record = std::getenv("CVN_DEMO_GAME_RECORD")) game.record = record;
  game.secondsLeft = CloseAfterSeconds();

  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::cerr << "cvn.exe: no X display (is DISPLAY set?); the game needs one\n";
    return 2;
  }
  GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
  gtk_css_provider_load_from_data(css.get(), kStyle, -1, nullptr);
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css.get()),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

  GtkWidget* window = BuildWindow(game);
  if (game.secondsLeft > 0) {
    ShowSecondsLeft(game);
    g_timeout_add_seconds(1, Tick, &game);
  }
  gtk_widget_show_all(window);
  gtk_main();
  std::cout << "cvn.exe: ended" << std::endl;
  return 0;
}
