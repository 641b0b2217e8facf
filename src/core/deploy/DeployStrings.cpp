/*
 * Describes and checks the resource strings a deployment may set in the launcher, and describes
 * the members of the download configuration. Each entry of kStrings pairs a string id with its
 * meaning, its form, what happens without it, whether it is required, and a checker that returns
 * an empty text when the string is acceptable or the reason it is not. CheckString runs a single
 * text through the shared UTF-8 and length checks, then through that checker. CheckLauncherStrings
 * applies CheckString to each string entry of a resource bundle and then reports required strings
 * that are absent. StringsTable and ConfigMembersTable render both tables as pipe-separated text
 * rows.
 */
#include "core/deploy/DeployStrings.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>

#include "net/Minisign.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace cvn::deploy {
namespace {

// String 157 is not required, yet MustBeSet and WithoutIt still treat it as one a deployment must
// set, because without it the launcher sends no reports.
constexpr std::uint32_t kReportKeyString = 157;

// Deleter for the unique_ptr in HttpAddress, so the libcurl URL handle is released on every return
// path.
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Holds a string that curl_url_get hands out and releases it with curl_free when it goes out of
// scope. Copying is deleted so that each string is released once, and text stays null until a get
// fills it in.
struct CurlText {
  char* text = nullptr;
  ~CurlText() { curl_free(text); }
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
};

// Only C0 control bytes and DEL count as control characters here. Bytes from 0x80 upward, such as
// UTF-8 lead and continuation bytes, pass.
bool HasControl(std::string_view text) {
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// libcurl's own reading of an address (the launcher hands 154 and 155 to libcurl as they are):
// only http and https, with a host.
std::string HttpAddress(std::string_view text) {
  // A null handle from curl_url is reported as running out of memory, not as a bad address.
  const std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return "cannot be read (out of memory)";
  // curl_url_set takes NUL-terminated text, and a string_view need not end in a NUL, so the text
  // is copied into a std::string first.
  const std::string address(text);
  CurlText scheme, host;
  // The && chain stops at its first failing test, so the scheme and host are read only after
  // libcurl has accepted the whole address. A host that is present but empty is refused, as is any
  // scheme other than http and https.
  const bool ok = curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.text, 0) == CURLUE_OK &&
                  curl_url_get(url.get(), CURLUPART_HOST, &host.text, 0) == CURLUE_OK && scheme.text != nullptr &&
                  host.text != nullptr && *host.text != '\0' &&
                  (std::string_view(scheme.text) == "http" || std::string_view(scheme.text) == "https");
  // An empty result means the address was accepted. Every checker in this file follows that
  // convention, and CheckString passes the result through unchanged.
  return ok ? std::string() : "is not an http or https address with a host (http://host/path, no blanks)";
}

// The portal's address goes to the web view, which drops blanks at its end (the built one has
// one, as the original string table's did).
std::string PortalAddress(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return HttpAddress(text);
}

// A drive-letter path of a folder below a drive's root ("C:\Games\vexa\cvn").
std::string DriveFolder(std::string_view text) {
  if (HasControl(text)) return "holds a control character";
  // OR-ing with 0x20 turns an ASCII capital into its small letter, so both "C:\x" and "c:/x" match
  // the drive form. The third character may be either kind of slash.
  const bool driveForm = text.size() >= 3 && ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z') && text[1] == ':' &&
                         (text[2] == '\\' || text[2] == '/');
  if (!driveForm) return "is not a drive-letter path (C:\\folder, C: being the player's home folder)";
  // The path is refused when paths::ToHost cannot map its drive. The message names C: and Z: as
  // the drives that map.
  if (!paths::ToHost(text)) return "names a drive other than C: (the home folder) and Z: (the root)";
  // Some character other than a slash must follow the first three. This makes "C:\" and "C:\/"
  // roots, while "C:\a" is a folder.
  if (text.find_first_not_of("\\/", 3) == std::string_view::npos) return "is a drive's root, not a folder in it";
  return {};
}

// The self-copy's target: a drive-letter path with one "%s" for the launcher's file name.
std::string SelfCopyTarget(std::string_view text) {
  // The text is expanded into a sample path so it can face the same rules as string 156. For
  // example, "C:\Games\%s" becomes "C:\Games\cvn_lx.exe", and each "%%" becomes a single "%".
  std::string example;
  int names = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      example += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == 's') {
      example += "cvn_lx.exe";
      ++names;
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == '%') {
      example += '%';
      ++i;
    } else {
      // A lone % at the end is refused, and so is a % followed by any character other than s or %.
      return "has a % that is neither %s nor %%";
    }
  }
  // A text with no %s and one such as "C:\%s\%s" are both refused.
  if (names != 1) return "must hold %s (the launcher's file name) once";
  return DriveFolder(example);
}

// The product name names files (the shortcut, the desktop entry) and a batch file line.
std::string ProductName(std::string_view text) {
  if (HasControl(text)) return "holds a control character";
  // These are the characters a Windows file name cannot hold, which matters because the product
  // name becomes the shortcut's file name.
  if (text.find_first_of("\\/:*?\"<>|") != std::string_view::npos) {
    return "holds one of \\ / : * ? \" < > | (it names the shortcut's file)";
  }
  return {};
}

std::string ReportKey(std::string_view text) {
  // The explicit ranges accept only ASCII letters and digits, whatever the locale. The length must
  // be exactly 32.
  const bool usable = text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
                      });
  return usable ? std::string() : "is not exactly 32 ASCII letters and digits";
}

bool WholeNumberIn(std::string_view text, long long least, long long most) {
  long long value = 0;
  // from_chars accepts neither a leading '+' nor blanks, and it reports overflow and empty text as
  // errors. Because end must also reach the text's end, "60 ", "+5", "" and "99999999999999999999"
  // all fail.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value >= least && value <= most;
}

std::string DaySeconds(std::string_view text) {
  return WholeNumberIn(text, 1, 86400) ? std::string() : "is not a whole number of seconds from 1 to 86400";
}

std::string ReportSeconds(std::string_view text) {
  return WholeNumberIn(text, 1, 60) ? std::string() : "is not a whole number of seconds from 1 to 60";
}

std::string PublisherKey(std::string_view text) {
  // This is the same parser FetchConfig uses through ReadPublisherKey, so a key that passes here
  // is one the launcher can read at start-up.
  const auto key = minisign::ParsePublicKey(text);
  return key.value ? std::string() : "is not a minisign public key: it is " + key.error;
}

std::string WorkerPauses(std::string_view text) {
  // The text is split at the first comma, so "1,2,3" fails: its B part, "2,3", is not a whole
  // number. "2000,1000" passes, and "2000" with no comma fails.
  const std::size_t comma = text.find(',');
  const bool ok = comma != std::string_view::npos && WholeNumberIn(text.substr(0, comma), 0, 10000) &&
                  WholeNumberIn(text.substr(comma + 1), 0, 10000);
  return ok ? std::string() : "is not A,B in whole milliseconds from 0 to 10000 each";
}

std::string OnOff(std::string_view text) {
  // Only the exact texts "0" and "1" are accepted. " 1", "on" and "true" are refused.
  return text == "0" || text == "1" ? std::string() : "is neither 1 (on) nor 0 (off)";
}

std::string BuildNumber(std::string_view text) {
  // The upper bound is the largest 32-bit signed value, matching the range a configuration's
  // "launcher" build may take.
  return WholeNumberIn(text, 1, 2147483647) ? std::string() : "is not a whole number from 1 to 2147483647";
}

// The entries appear in table-row order and the ids are unique, so FindString's first match is the
// only one. A nullptr checker, as on 177, accepts any non-empty UTF-8 text that fits the length
// limit.
constexpr DeployString kStrings[] = {
    {148, "The portal page the window shows; its script starts the game with `window.external.AppLogin(text)`",
     "An `http` or `https` address; blanks at its end are allowed (the built one ends with one)",
     "The launcher does not start. Built as `https://HOST/corvaneol/index.php ` from `-DCVN_PORTAL_HOST=HOST`", true,
     &PortalAddress},
    {149, "Where a launcher started from elsewhere copies itself; `%s` is its own file name",
     "A drive-letter path (see below) holding `%s` once; `%%` stands for a percent sign",
     "The launcher does not start. Built: `C:\\Games\\vexa\\cvn\\%s`", true, &SelfCopyTarget},
    {150,
     "The product name: the window's title (a window of that title counts as a running launcher), the name of the "
     "desktop shortcut and of the desktop entry",
     "No control character and none of `\\ / : * ? \" < > |` (it names files)",
     "The launcher does not start. Built: `Corvane`", true, &ProductName},
    {154, "Where the event reports go (a form POST each)", "An `http` or `https` address (use `https`)",
     "The launcher does not start. Built as `https://HOST/log/log` from `-DCVN_REPORT_HOST=HOST`", true, &HttpAddress},
    {155,
     "Where the download configuration is fetched; with string 172 its signature too, at this address followed by "
     "`.minisig`",
     "An `http` or `https` address",
     "The launcher does not start. Built as `http://HOST/package/vexa/PCDownloadCfg.json` from "
     "`-DCVN_RESOURCE_HOST=HOST`",
     true, &HttpAddress},
    {156,
     "The installation folder, the launcher's working folder: its copy, `uninst.exe` and `cvn\\` (the extraction "
     "library, the logs, the package file, the portal's web data, the desktop entry's icon)",
     "A drive-letter path of a folder, not a drive's root",
     "The launcher does not start. Built: `C:\\Games\\vexa\\cvn`", true, &DriveFolder},
    {157, "The report signing key: each report's `sign` is the MD5 of its `udid` followed by this key",
     "Exactly 32 ASCII letters and digits",
     "No report is sent (said on standard error and in the log). Built from `-DCVN_REPORT_KEY=`, whose default is a "
     "demo key: set your own",
     false, &ReportKey},
    {170,
     "Every transfer (configuration, signature, package, each report) gives up when less than 1 byte/s moves for "
     "this many seconds",
     "Whole seconds, 1 to 86400", "60 (`-DCVN_STALL_SECONDS=`); a malformed one gives 60 and a line on standard error",
     false, &DaySeconds},
    {171, "Every transfer gives up when its connection, TLS handshake included, is not made within this many seconds",
     "Whole seconds, 1 to 86400",
     "30 (`-DCVN_CONNECT_SECONDS=`); a malformed one gives 30 and a line on standard error", false, &DaySeconds},
    {172, "The publisher's minisign public key: only a configuration signed with its secret key is taken (see Signing)",
     "The base64 line of `minisign.pub` (56 characters, starting with `RW`)",
     "The configuration is taken unsigned (`-DCVN_PUBLISHER_KEY=`, empty by default)", false, &PublisherKey},
    {173, "An event report ends after this many seconds in all, connection included", "Whole seconds, 1 to 60",
     "5 (`-DCVN_REPORT_SECONDS=`); a malformed one gives 5 and a line on standard error", false, &ReportSeconds},
    {174,
     "A test knob, never set in a shipped launcher: the install's two pauses, after `decode_end` before \"下载完成\" "
     "and before the progress bar's first read",
     "`A,B`: whole milliseconds, 0 to 10000 each", "2000,1000 (a malformed one too, without a word)", false,
     &WorkerPauses},
    {175,
     "The report warm-up: while the configuration is fetched, one `HEAD` request to the report address opens the "
     "connection that `launch_start` then uses",
     "`1` (on) or `0` (off)",
     "Off (the built launcher has no string 175); any other text keeps it off, with a line on standard error", false,
     &OnOff},
    {176,
     "The launcher's build number: a configuration's \"launcher\" member naming a greater one replaces the "
     "installed launcher with that build (see Updates)",
     "A whole number, 1 to 2147483647", "1 (`-DCVN_LAUNCHER_BUILD=`, 1 by default)", false, &BuildNumber},
    {177,
     "Told the player in a box (caption \"提示\", a warning sign) when the configuration cannot be fetched or is "
     "refused, before the launcher ends",
     "Any text", "No box: the launcher ends without a word (its log says why)", false, nullptr},
    {178,
     "The report `launcher_update`: sent by a launcher that replaced itself with a newer build, once that build's "
     "window is shown",
     "`1` (on) or `0` (off)",
     "Off (the built launcher has no string 178); any other text keeps it off, with a line on standard error", false,
     &OnOff},
};

// These entries only document the members. ParseDownloadConfig applies its own checks, and the
// rows feed ConfigMembersTable. Only the first three are marked required.
constexpr ConfigMember kMembers[] = {
    {"path", true, "The game folder: the package is extracted there and `cvn.exe` is started from there",
     "A drive-letter path such as `C:\\Games\\vexa\\game`; a relative one is taken from the installation folder"},
    {"gamePath", true, "The package's address: a 7z archive whose files go into the game folder, `cvn.exe` among them",
     "An `http` or `https` address; redirects are not followed"},
    {"packageName", true, "The package's file name in the installation folder's `cvn\\`",
     "A file name, or a path below `cvn\\` whose folders exist; no `..`, no drive letter, not absolute"},
    {"packageSha256", false,
     "The package's SHA-256: checked before anything is extracted, lets a cut download continue, tells a changed "
     "package from the installed one. A signed configuration must have it",
     "64 hexadecimal digits, either case"},
    {"version", false,
     "The release's name: with it the launcher keeps a record of what it installed and installs the next release "
     "over it (see Updates); without it an installed game is never touched",
     "1 to 64 printable ASCII characters"},
    {"launcher", false,
     "A newer launcher: a launcher whose build (string 176) is lower downloads this file, checks it and puts it in "
     "place of its installed copy, keeping the old one until the new one has shown its window (see Updates). Taken "
     "only from a signed configuration",
     "`{\"build\": N, \"url\": \"<http or https address>\", \"sha256\": \"<64 hex digits>\"}`, N a whole number from 1 "
     "to 2147483647"},
    {"manifest", false,
     "The release manifest's address in the update store (`cvn-publish` prints it): with it an installed release is "
     "updated by fetching only what changed, and repaired at every start (see Updates). Needs \"version\" and "
     "\"manifestSha256\"",
     "An `http` or `https` address of the manifest file, beside the store's `packs/` and `patches/`"},
    {"manifestSha256", false,
     "The manifest's SHA-256: the manifest is trusted through it alone, and it vouches for every piece and patch",
     "64 hexadecimal digits, either case"},
};

// A table cell: a bar would end it.
std::string Cell(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Each bar gets a backslash in front so it does not end the table cell. For example, "a|b"
    // becomes "a\|b", as in the form text of string 150.
    if (c == '|') out += '\\';
    out += c;
  }
  return out;
}

// Whether a deployment must set the string, and what befalls a launcher without it.
bool MustBeSet(const DeployString& entry) { return entry.required || entry.id == kReportKeyString; }
std::string WithoutIt(const DeployString& entry) {
  // MustBeSet is true only for required entries and for 157, so these two outcomes cover every
  // case that reaches here.
  return entry.id == kReportKeyString ? "no event reports are sent" : "the launcher does not start without it";
}

}  // namespace

std::span<const DeployString> Strings() { return kStrings; }

const DeployString* FindString(std::uint32_t id) {
  // A linear search over the 16 entries, returning nullptr for an id the table does not hold.
  for (const DeployString& entry : kStrings) {
    if (entry.id == id) return &entry;
  }
  return nullptr;
}

std::string CheckString(std::uint32_t id, std::string_view text) {
  const DeployString* entry = FindString(id);
  if (entry == nullptr) return "the launcher reads no such string";
  // The empty-text test runs before every other check. An empty optional string is therefore
  // accepted without its checker running: an empty 175 passes, though OnOff would refuse "".
  if (text.empty()) {
    return MustBeSet(*entry) ? "is empty; " + WithoutIt(*entry) : std::string();
  }
  // A text counts as UTF-8 only when widening it and narrowing the result gives back the same
  // bytes.
  const std::u16string wide = text::Widen(text);
  if (text::Narrow(wide) != text) return "is not UTF-8 text";
  // Length is counted in UTF-16 units, so a character outside the Basic Multilingual Plane counts
  // as two toward kStringUnits.
  if (wide.size() > kStringUnits) {
    return "is " + std::to_string(wide.size()) + " characters long; the launcher reads only its first " +
           std::to_string(kStringUnits);
  }
  return entry->check != nullptr ? entry->check(text) : std::string();
}

std::vector<std::string> CheckLauncherStrings(const res::Bundle& bundle) {
  // Keying by id keeps one problem per id and sorts the lines by id, whatever order the bundle's
  // entries come in. A later entry with the same id replaces an earlier one's reason.
  std::map<std::uint32_t, std::string> problems;
  for (const res::Entry& entry : bundle.entries()) {
    if (entry.type != res::kStringType) continue;
    if (std::string why = CheckString(entry.id, entry.data); !why.empty()) problems[entry.id] = std::move(why);
  }
  // This second pass catches required strings that are absent from the bundle. Present but empty
  // ones were already reported by CheckString in the first pass.
  for (const DeployString& entry : kStrings) {
    if (MustBeSet(entry) && bundle.Find(res::kStringType, entry.id) == nullptr) {
      problems[entry.id] = "is missing; " + WithoutIt(entry);
    }
  }
  std::vector<std::string> lines;
  lines.reserve(problems.size());
  // Each line reads like "string 155: is missing; the launcher does not start without it".
  for (const auto& [id, why] : problems) lines.push_back("string " + std::to_string(id) + ": " + why);
  return lines;
}

std::span<const ConfigMember> ConfigMembers() { return kMembers; }

std::string StringsTable() {
  std::string out =
      "| string | what it is | its form | missing or empty |\n"
      "|---|---|---|---|\n";
  for (const DeployString& s : kStrings) {
    // Each row gets the id and the escaped meaning, form and fallback. The required flag and the
    // checker do not appear in this table.
    out += "| " + std::to_string(s.id) + " | " + Cell(s.meaning) + " | " + Cell(s.form) + " | " + Cell(s.fallback) +
           " |\n";
  }
  return out;
}

std::string ConfigMembersTable() {
  std::string out =
      "| member | | what it is | its form |\n"
      "|---|---|---|---|\n";
  for (const ConfigMember& m : kMembers) {
    // Member names are shown in double quotes, as they are written in the JSON reply.
    out += "| \"" + std::string(m.name) + "\" | " + (m.required ? "required" : "optional") + " | " + Cell(m.meaning) +
           " | " + Cell(m.form) + " |\n";
  }
  return out;
}

}  // namespace cvn::deploy
