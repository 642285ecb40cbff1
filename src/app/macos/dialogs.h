// Small modal dialogs that osascript shows on the app's behalf: a message,
// one to three buttons, the app's icon and the title "Quillery Helper".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/process.h"

namespace quillery::app {

// The app's icon inside `bundle` (Contents/Resources/AppIcon.icns) when the
// bundle is not empty and the file exists; otherwise empty (the note icon).
std::string iconOf(std::string_view bundle);

// osascript's arguments for a dialog. The script line refers to its texts by
// item number only: the message is item 1, the icon path item 2 (empty for
// the note icon), the labels items 3 onward, so no text the dialog shows is
// ever part of the script. The last button is the default; `cancel` names
// the cancel button, or none when it is outside the list.
std::vector<std::string> dialogArguments(const std::string& message, int cancel,
                                         const std::vector<std::string>& buttons, const std::string& icon);

// Shows the dialog with `icon` (see iconOf) and gives the index of the
// pressed button, or -1 for the cancel button, Escape, a tool that failed or
// an answer that is no label. Never fails otherwise.
int dialogWithIcon(const ToolRunner& tools, const std::string& icon, const std::string& message, int cancel,
                   const std::vector<std::string>& buttons);

// The same with the icon of the bundle the program runs from.
int dialog(const ToolRunner& tools, const std::string& message, int cancel, const std::vector<std::string>& buttons);

// A message with one OK button (in the person's language); the answer is not used.
void tell(const ToolRunner& tools, const std::string& message);

}  // namespace quillery::app
