/*
 * Asks the person a question through a desktop dialog tool and turns the tool's exit status and
 * output back into a button index. For zenity and for kdialog, one function lays the buttons out
 * as arguments and a partner reads the result, so the two must agree on the layout. askOnDesktop
 * runs these pairs: an index or -1 ends the asking, while an empty answer moves on to the other
 * tool and last to a plain notification.
 */
#include "app/linux/dialogs.h"

#include <chrono>

#include "base/text.h"

namespace quillery::app {

namespace {

// The person may take their time; a dialog that nobody answers for a day is
// let go.
constexpr auto kDialogDeadline = std::chrono::hours(24);
// notify-send hands the notification over and ends at once.
constexpr auto kNotifyDeadline = std::chrono::seconds(10);

constexpr const char* kTitle = "Quillery Helper";

// zenity's end when its own --timeout passed.
constexpr int kZenityTimeout = 5;

// False for -1 or an index past the end, which is how a question without a cancel button arrives
// here.
bool names(int index, const std::vector<std::string>& buttons) {
  return index >= 0 && static_cast<std::size_t>(index) < buttons.size();
}

// The index of `pressed`, or -1 when it is the cancel button.
int pressedOf(int pressed, int cancel) { return pressed == cancel ? -1 : pressed; }

// kdialog's three roles: Yes, No and Cancel, as indexes into the buttons
// (-1 for a role no button takes).
struct KdialogRoles {
  int yes = -1;
  int no = -1;
  int cancel = -1;
};

// The last button becomes Yes. With three, the cancel button takes the Cancel role if it is 0 or
// 1, otherwise button 0 does, and the one left over is No: cancel 1 gives yes 2, no 0, cancel 1.
// The arguments and the answer both use this mapping, so a status leads back to the label shown.
KdialogRoles kdialogRoles(int cancel, const std::vector<std::string>& buttons) {
  const int count = static_cast<int>(std::min<std::size_t>(buttons.size(), 3));
  KdialogRoles roles;
  if (count == 0) return roles;
  roles.yes = count - 1;
  if (count == 2) roles.no = 0;
  if (count == 3) {
    roles.cancel = cancel >= 0 && cancel < 2 ? cancel : 0;
    roles.no = roles.cancel == 0 ? 1 : 0;
  }
  return roles;
}

}  // namespace

std::vector<std::string> zenityArguments(const std::string& message, int cancel,
                                         const std::vector<std::string>& buttons) {
  std::vector<std::string> args;
  if (buttons.size() <= 1) {
    args = {"--info", std::string("--title=") + kTitle, "--no-markup", "--text=" + message};
    if (!buttons.empty()) args.push_back("--ok-label=" + buttons.front());
    return args;
  }
  args = {"--question", std::string("--title=") + kTitle, "--no-markup", "--text=" + message};
  const int last = static_cast<int>(buttons.size()) - 1;
  // The last button is zenity's OK, so it cannot be the cancel button too. In that case, or with
  // no cancel button, --switch drops OK and Cancel and each button becomes an extra one, told
  // apart by its label.
  const bool hasCancel = names(cancel, buttons) && cancel != last;
  if (!hasCancel) {
    args.push_back("--switch");
    for (const std::string& label : buttons) args.push_back("--extra-button=" + label);
    return args;
  }
  args.push_back("--ok-label=" + buttons.back());
  args.push_back("--cancel-label=" + buttons[static_cast<std::size_t>(cancel)]);
  for (int i = 0; i < last; ++i) {
    if (i != cancel) args.push_back("--extra-button=" + buttons[static_cast<std::size_t>(i)]);
  }
  return args;
}

// With buttons A, B, C and cancel 0, status 0 means C and gives 2; status 1 with "B" printed gives
// 1; status 1 with nothing printed is the cancel button or a closed window and gives -1.
std::optional<int> zenityAnswer(const ToolOutput& output, int cancel, const std::vector<std::string>& buttons) {
  const int last = static_cast<int>(buttons.size()) - 1;
  // Must stay the opposite of hasCancel in zenityArguments, for two or more buttons.
  const bool switched = buttons.size() > 1 && !(names(cancel, buttons) && cancel != last);
  if (output.status == 0) return switched ? -1 : pressedOf(last, cancel);
  if (output.status == 1) {
    // An extra button prints its label on a line of its own.
    const std::string_view label = trimAsciiSpace(output.out);
    for (std::size_t i = 0; i < buttons.size(); ++i) {
      if (!label.empty() && buttons[i] == label) return pressedOf(static_cast<int>(i), cancel);
    }
    return -1;
  }
  if (output.status == kZenityTimeout || output.status == -1) return -1;
  // Not an answer: askOnDesktop takes this as a dialog that did not work and tries the other tool.
  return std::nullopt;
}

std::vector<std::string> kdialogArguments(const std::string& message, int cancel,
                                          const std::vector<std::string>& buttons) {
  std::vector<std::string> args{"--title", kTitle};
  const KdialogRoles roles = kdialogRoles(cancel, buttons);
  // Does not check the index: it is used only past the return for one button or none, where Yes
  // and No are both set, and for Cancel after a test.
  const auto label = [&buttons](int index) { return buttons[static_cast<std::size_t>(index)]; };
  if (buttons.size() <= 1) {
    args.insert(args.end(), {"--msgbox", message});
    if (!buttons.empty()) args.insert(args.end(), {"--ok-label", buttons.front()});
    return args;
  }
  args.insert(args.end(), {roles.cancel >= 0 ? "--yesnocancel" : "--yesno", message});
  args.insert(args.end(), {"--yes-label", label(roles.yes), "--no-label", label(roles.no)});
  if (roles.cancel >= 0) args.insert(args.end(), {"--cancel-label", label(roles.cancel)});
  return args;
}

std::optional<int> kdialogAnswer(const ToolOutput& output, int cancel, const std::vector<std::string>& buttons) {
  const KdialogRoles roles = kdialogRoles(cancel, buttons);
  switch (output.status) {
    case 0: return roles.yes < 0 ? -1 : pressedOf(roles.yes, cancel);
    case 1: return roles.no < 0 ? -1 : pressedOf(roles.no, cancel);
    case 2: return roles.cancel < 0 ? -1 : pressedOf(roles.cancel, cancel);
    case -1: return -1;
    default: return std::nullopt;
  }
}

// Notification bodies may be read as markup, so "a<b" is sent as "a&lt;b".
std::vector<std::string> notifyArguments(const std::string& message) {
  std::string body;
  for (char c : message) {
    switch (c) {
      case '<': body += "&lt;"; break;
      case '>': body += "&gt;"; break;
      case '&': body += "&amp;"; break;
      default: body += c;
    }
  }
  return {"--app-name=Quillery Helper", "--icon=quillery-helper", kTitle, body};
}

int askOnDesktop(const ToolRunner& tools, const fonts::Env& env, const std::string& message, int cancel,
                 const std::vector<std::string>& buttons) {
  const auto zenity = [&]() -> std::optional<int> {
    const Expected<ToolOutput> ran = tools.run(kZenity, zenityArguments(message, cancel, buttons), kDialogDeadline);
    return ran ? zenityAnswer(*ran, cancel, buttons) : std::nullopt;
  };
  const auto kdialog = [&]() -> std::optional<int> {
    const Expected<ToolOutput> ran =
        tools.run(kKdialog, kdialogArguments(message, cancel, buttons), kDialogDeadline);
    return ran ? kdialogAnswer(*ran, cancel, buttons) : std::nullopt;
  };
  // The variable can list several names separated by colons, hence a search rather than a
  // comparison.
  const bool kde = env.get({"XDG_CURRENT_DESKTOP"}).find("KDE") != std::string::npos;
  std::optional<int> answer = kde ? kdialog() : zenity();
  if (!answer) answer = kde ? zenity() : kdialog();
  if (answer) return *answer;
  (void)tools.run(kNotifySend, notifyArguments(message), kNotifyDeadline);
  // Returned whether or not the notification went out, since it carries no buttons to answer with.
  return kNoDialog;
}

}  // namespace quillery::app
