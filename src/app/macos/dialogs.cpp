/*
 * Builds a short AppleScript for osascript, waits for it to end, and turns the button label it
 * prints back into an index. The script finds its texts by position among the arguments, so the
 * item numbers and the argument order must change together. A failed tool and a cancelled dialog
 * both come back as -1, so callers cannot tell them apart.
 */
#include "app/macos/dialogs.h"

#include <sys/stat.h>

#include <chrono>

#include "app/app.h"
#include "app/texts.h"
#include "base/text.h"

namespace quillery::app {

namespace {

using namespace std::chrono_literals;

// A dialog waits for the person; one left open this long is taken as
// cancelled so that the app does not stay forever.
constexpr auto kDialogDeadline = std::chrono::hours(24);

}  // namespace

std::string iconOf(std::string_view bundle) {
  if (bundle.empty()) return {};
  std::string icon = std::string(bundle) + "/Contents/Resources/AppIcon.icns";
  struct stat status {};
  // A path to a missing icon would make the script fail, which would then count as a cancel.
  if (::stat(icon.c_str(), &status) != 0) return {};
  return icon;
}

std::vector<std::string> dialogArguments(const std::string& message, int cancel,
                                         const std::vector<std::string>& buttons, const std::string& icon) {
  std::string list;
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (i > 0) list += ", ";
    // The message and icon take items 1 and 2, so two buttons give items 3 and 4.
    list += "(item " + std::to_string(i + 3) + " of argv)";
  }
  std::string cancelClause;
  if (cancel >= 0 && static_cast<std::size_t>(cancel) < buttons.size()) {
    // AppleScript counts buttons from 1: `cancel` 0 becomes "cancel button 1".
    cancelClause = " cancel button " + std::to_string(cancel + 1);
  }
  const std::string iconExpression = icon.empty() ? "note" : "(POSIX file (item 2 of argv))";
  const std::string line =
      "return button returned of (display dialog (item 1 of argv) with title \"Quillery Helper\" buttons {" + list +
      "} default button " + std::to_string(buttons.size()) + cancelClause + " with icon " + iconExpression + ")";

  // The icon is passed even when empty, which keeps the first label at item 3.
  std::vector<std::string> args{"-e", "on run argv", "-e", "activate", "-e", line, "-e", "end run", message, icon};
  args.insert(args.end(), buttons.begin(), buttons.end());
  return args;
}

int dialogWithIcon(const ToolRunner& tools, const std::string& icon, const std::string& message, int cancel,
                   const std::vector<std::string>& buttons) {
  if (buttons.empty()) return -1;
  const Expected<ToolOutput> shown =
      tools.run("/usr/bin/osascript", dialogArguments(message, cancel, buttons, icon), kDialogDeadline);
  // The cancel button and Escape end osascript with a failure status.
  if (!shown || shown->status != 0) return -1;
  // osascript ends its answer with a line break, which would match no label.
  const std::string_view answer = trimAsciiSpace(shown->out);
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    // Of two equal labels, the first one's index is returned.
    if (buttons[i] == answer) return static_cast<int>(i);
  }
  return -1;
}

int dialog(const ToolRunner& tools, const std::string& message, int cancel, const std::vector<std::string>& buttons) {
  return dialogWithIcon(tools, iconOf(bundlePath()), message, cancel, buttons);
}

void tell(const ToolRunner& tools, const std::string& message) { dialog(tools, message, -1, {words(tools, "ok")}); }

}  // namespace quillery::app
