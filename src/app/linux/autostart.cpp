#include "app/linux/autostart.h"

#include <filesystem>

#include "app/files.h"
#include "app/places.h"
#include "base/constants.h"
#include "base/text.h"

namespace quillery::app {

namespace {

// An autostart entry is a few lines; a larger file is no entry of ours.
constexpr std::size_t kMaxEntry = 64 * 1024;

// Characters that make the Desktop Entry Specification quote an argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

Expected<std::string> execArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool plain = arg.find_first_of(kReserved) == std::string_view::npos;
  // The Desktop Entry format leaves "%%" inside a quoted argument undefined:
  // GLib and dex read it differently, and neither starts the program.
  if (!plain && arg.find('%') != std::string_view::npos) {
    return fail("it holds % beside characters that must be quoted, which desktops do not read alike");
  }
  std::string out = plain ? "" : "\"";
  for (char c : arg) {
    if (c == '%') {
      out += "%%";  // a lone % starts a field code
      continue;
    }
    if (!plain && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (!plain) out += '"';
  return out;
}

// The string type's escapes, applied over the quoting: a backslash that the
// quoting wrote is read back through them first.
std::string escaped(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> serveArgs(const App& app) {
  std::vector<std::string> args{"--serve"};
  if (app.ports.size() == 1) args.insert(args.end(), {"--port", std::to_string(app.ports.front())});
  return args;
}

Expected<std::string> execLine(const std::string& program, const std::vector<std::string>& args) {
  Expected<std::string> line = execArg(program);
  if (!line) return line;
  for (const std::string& arg : args) {
    Expected<std::string> quoted = execArg(arg);
    if (!quoted) return quoted;
    *line += ' ';
    *line += *quoted;
  }
  return escaped(*line);
}

bool turnedOff(std::string_view entry) {
  bool inMain = false;
  bool off = false;
  while (!entry.empty()) {
    const std::size_t end = std::min(entry.find('\n'), entry.size());
    const std::string_view line = trimAsciiSpace(entry.substr(0, end));
    entry.remove_prefix(std::min(end + 1, entry.size()));
    if (line.starts_with('[')) {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    if (!inMain) continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimAsciiSpace(line.substr(0, equals));
    const std::string_view value = trimAsciiSpace(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") off = true;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") off = true;
  }
  return off;
}

bool autostartTurnedOff(const App& app) {
  const std::string entry = autostartEntry(app);
  if (!std::filesystem::path(entry).is_absolute()) return false;
  const std::optional<std::string> text = readSmallFile(entry, kMaxEntry);
  return text && turnedOff(*text);
}

std::string autostartText(const std::string& exec) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillery Helper\n"
         "Comment=Lets the pages of Quillery see the fonts on this computer\n"
         "Exec=" + exec + "\n"
         "Icon=quillery-helper\n"
         "Terminal=false\n"
         "NoDisplay=true\n";
}

std::string installedProgram(const App& app, const std::string& executable) {
  const std::filesystem::path path(executable);
  if (!path.is_absolute()) return {};
  const std::filesystem::path folder = path.parent_path();
  if (folder == "/usr/bin" || folder == "/usr/local/bin") return executable;
  if (!app.env.Home.empty() && folder == (std::filesystem::path(app.env.Home) / ".local/bin").lexically_normal()) {
    return executable;
  }
  return {};
}

Registration registerAutostart(App& app, const std::string& program) {
  const std::string entry = autostartEntry(app);
  // Without a home folder the entry would land in the working folder.
  if (!std::filesystem::path(entry).is_absolute()) return {false, Error{"no home folder for the autostart entry"}};
  const std::vector<std::string> args = serveArgs(app);
  const Expected<std::string> exec = execLine(program, args);
  if (!exec) {
    app.log.print("No autostart entry for " + program + ": " + exec.error().text + ".");
    return {false, Error{"the program's path cannot be written in an autostart entry"}};
  }
  if (autostartTurnedOff(app)) {
    // The person's choice stands; this opening still starts the copy.
    app.log.print("The autostart entry is turned off in the desktop's settings: it stays so, and the copy starts "
                  "now but not at login.");
    app.tools->startDetached(program, args);
    return {true, std::nullopt};
  }
  makeFolders(std::filesystem::path(entry).parent_path().string());
  // Readable by all, as the desktop's own entries are.
  if (Expected<void> written = writeFileWithMode(entry, autostartText(*exec), 0644); !written) {
    return {false, written.error()};
  }
  app.log.print("Added an autostart entry: it starts at each login.");
  // The session starts the copy from the next login; this one starts now.
  app.tools->startDetached(program, args);
  return {true, std::nullopt};
}

void removeAutostart(const App& app) {
  const std::string entry = autostartEntry(app);
  if (!std::filesystem::path(entry).is_absolute()) return;
  std::error_code ignored;
  std::filesystem::remove(entry, ignored);
}

}  // namespace quillery::app
