// Dialogs on a Linux desktop, shown by the desktop's own dialog tool: zenity
// (GTK desktops) or kdialog (KDE), started directly with fixed arguments.
// Where neither can show one, a desktop notification (notify-send) says what
// the dialog would have said.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "fonts/records.h"

namespace quillery::app {

inline constexpr const char* kZenity = "/usr/bin/zenity";
inline constexpr const char* kKdialog = "/usr/bin/kdialog";
inline constexpr const char* kNotifySend = "/usr/bin/notify-send";

// The answer of a dialog that no tool could show: the message went out as a
// notification instead (desktop.h's kNotShown has the same value).
inline constexpr int kNoDialog = -2;

// zenity's arguments for one to three buttons, left to right, the last the
// default. One button: an --info message. More: a --question whose OK button
// is the last, whose Cancel button is `cancel` (when it names another
// button), and whose other buttons are --extra-button, which zenity puts to
// the left in their order. With no cancel button (`cancel` outside the list)
// every button is an extra one (--switch). Texts go whole in one argument
// each, never as markup.
std::vector<std::string> zenityArguments(const std::string& message, int cancel,
                                         const std::vector<std::string>& buttons);

// What zenity's end says: status 0 is the OK button (the last); status 1 is
// an extra button when zenity printed its label, else Cancel, Escape or the
// window closed (-1); status 5 (its time limit) or an end at our deadline is
// -1. Any other status (255: no display, or a refused argument) means the
// dialog was not shown: nothing.
std::optional<int> zenityAnswer(const ToolOutput& output, int cancel, const std::vector<std::string>& buttons);

// kdialog's: one button a --msgbox; two a --yesno, Yes the last, No the
// other; three a --yesnocancel, Yes the last, Cancel `cancel` (the first
// when `cancel` names no button but the last), No the remaining one. Only
// the first three buttons count.
std::vector<std::string> kdialogArguments(const std::string& message, int cancel,
                                          const std::vector<std::string>& buttons);

// kdialog's end: 0 Yes (or OK), 1 No, 2 Cancel, each the index of its button,
// and -1 when that button is `cancel` or the tool ended at our deadline. Any
// other status (254: a refused argument) means it was not shown: nothing.
std::optional<int> kdialogAnswer(const ToolOutput& output, int cancel, const std::vector<std::string>& buttons);

// notify-send's arguments for a notification titled "Quillery Helper" with
// `message` as its body (with <, > and & escaped: servers may read markup).
std::vector<std::string> notifyArguments(const std::string& message);

// The dialog with the first tool that shows it: kdialog first on a KDE
// session (XDG_CURRENT_DESKTOP names KDE), zenity first elsewhere. The index
// of the pressed button, -1 for the cancel button, Escape or no answer, or
// kNoDialog when neither tool could show it and the message was sent as a
// notification.
int askOnDesktop(const ToolRunner& tools, const fonts::Env& env, const std::string& message, int cancel,
                 const std::vector<std::string>& buttons);

}  // namespace quillery::app
