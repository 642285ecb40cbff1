#include "app/linux/autostart.h"

#include <filesystem>

#include "app/files.h"
#include "app/places.h"
#include "base/constants.h"

namespace quillery::app {

namespace {

// Characters that make the Desktop Entry Specification quote an argument.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

std::string execArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool plain = arg.find_first_of(kReserved) == std::string_view::npos;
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

std::string execLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = execArg(program);
  for (const std::string& arg : args) {
    line += ' ';
    line += execArg(arg);
  }
  return escaped(line);
}

std::string autostartText(const std::string& program, const std::vector<std::string>& args) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillery Helper\n"
         "Comment=Lets the pages of Quillery see the fonts on this computer\n"
         "Exec=" + execLine(program, args) + "\n"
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
  makeFolders(std::filesystem::path(entry).parent_path().string());
  const std::vector<std::string> args = serveArgs(app);
  // Readable by all, as the desktop's own entries are.
  if (Expected<void> written = writeFileWithMode(entry, autostartText(program, args), 0644); !written) {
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
