/*
 * Pins down how a question with a row of buttons becomes a zenity or kdialog command line, and how
 * the tool's exit status and output turn back into an answer. That answer is a button's index, -1
 * for a dialog closed without a choice, or nullopt when none was shown. The two directions are
 * checked as plain functions over tables, then together through askOnDesktop, with FakeTools
 * handing out scripted results in call order. The last tests cover the language picked from the
 * environment and the wording of the Linux texts.
 */
#include "app/linux/dialogs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/texts.h"
#include "support/fake_tools.h"

namespace quillery::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeTools;
using testing::ToolCall;
using Strings = std::vector<std::string>;

// Order matters: answers are indexes into this list. The cancel index passed with it is 1, the
// last entry takes the OK role, and the one left over becomes the extra button.
const Strings kRunning{"Remove…", "Close", "Open Fonts Page"};
// Here cancel is index 0, so the same code has to find its roles from the index passed and not
// from fixed places.
const Strings kRemove{"Cancel", "Remove"};

TEST(Zenity, ArgumentsGiveEachRoleItsButton) {
  EXPECT_EQ(zenityArguments("Running \"now\"\n<b>", 1, kRunning),
            (Strings{"--question", "--title=Quillery Helper", "--no-markup", "--text=Running \"now\"\n<b>",
                     "--ok-label=Open Fonts Page", "--cancel-label=Close", "--extra-button=Remove…"}));
  // The text is joined to --text= in one argument, so a message starting with a dash cannot be
  // taken for an option.
  EXPECT_EQ(zenityArguments("-rf", 0, kRemove),
            (Strings{"--question", "--title=Quillery Helper", "--no-markup", "--text=-rf", "--ok-label=Remove",
                     "--cancel-label=Cancel"}));
  // A single button without a cancel index makes a plain message, whereas two buttons without one
  // still make a question.
  EXPECT_EQ(zenityArguments("Done", -1, {"OK"}),
            (Strings{"--info", "--title=Quillery Helper", "--no-markup", "--text=Done", "--ok-label=OK"}));
  // No cancel button: every button an extra one, with no OK and Cancel.
  EXPECT_EQ(zenityArguments("Q", -1, {"A", "B"}),
            (Strings{"--question", "--title=Quillery Helper", "--no-markup", "--text=Q", "--switch",
                     "--extra-button=A", "--extra-button=B"}));
}

// zenity's ends, as zenity(1) gives them: 0 OK; 1 Cancel, Escape, the window
// closed, or an extra button with its label printed; 5 its --timeout; 255
// an error (no display). -1 is our runner's end at the deadline.
TEST(Zenity, EveryEndMapsToAButtonMinusOneOrNotShown) {
  struct Case {
    ToolOutput end;
    Strings buttons;
    int cancel;
    // nullopt and -1 must stay apart: the first lets askOnDesktop go on to the next tool, the
    // second ends the asking.
    std::optional<int> answer;
  };
  // With kRunning, status 1 and "Remove…\n" give 0, since the label matches entry 0 once its
  // newline is dropped. "Close" matches entry 1, the cancel index, and so gives -1. For A and B
  // without a cancel button, status 0 names no label and gives -1 too.
  const Case cases[] = {
      {{0, ""}, kRunning, 1, 2},
      {{1, "Remove…\n"}, kRunning, 1, 0},
      {{1, ""}, kRunning, 1, -1},
      {{1, "Close\n"}, kRunning, 1, -1},
      {{1, "Something else\n"}, kRunning, 1, -1},
      {{5, ""}, kRunning, 1, -1},
      {{-1, ""}, kRunning, 1, -1},
      {{255, ""}, kRunning, 1, std::nullopt},
      {{0, ""}, kRemove, 0, 1},
      {{1, ""}, kRemove, 0, -1},
      {{0, ""}, {"OK"}, -1, 0},
      {{1, ""}, {"OK"}, -1, -1},
      {{1, "B\n"}, {"A", "B"}, -1, 1},
      {{0, ""}, {"A", "B"}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.end.status) + " " + c.end.out + " " + ::testing::PrintToString(c.buttons));
    EXPECT_EQ(zenityAnswer(c.end, c.cancel, c.buttons), c.answer);
  }
}

// kdialog reports its choice by status alone, so what No stands for depends on the buttons: the
// extra one when there are three, Cancel when there are two.
TEST(Kdialog, ArgumentsAndEndsOfItsThreeRoles) {
  EXPECT_EQ(kdialogArguments("Running", 1, kRunning),
            (Strings{"--title", "Quillery Helper", "--yesnocancel", "Running", "--yes-label", "Open Fonts Page",
                     "--no-label", "Remove…", "--cancel-label", "Close"}));
  EXPECT_EQ(kdialogArguments("Remove?", 0, kRemove),
            (Strings{"--title", "Quillery Helper", "--yesno", "Remove?", "--yes-label", "Remove", "--no-label",
                     "Cancel"}));
  EXPECT_EQ(kdialogArguments("Done", -1, {"OK"}),
            (Strings{"--title", "Quillery Helper", "--msgbox", "Done", "--ok-label", "OK"}));
  struct Case {
    int status;
    Strings buttons;
    int cancel;
    std::optional<int> answer;
  };
  // Status 1 therefore gives 0 (Remove…) with kRunning, but -1 with kRemove. Status 2 is Cancel in
  // the dialog of three.
  const Case cases[] = {
      {0, kRunning, 1, 2}, {1, kRunning, 1, 0},  {2, kRunning, 1, -1},        {-1, kRunning, 1, -1},
      {254, kRunning, 1, std::nullopt},          {0, kRemove, 0, 1},          {1, kRemove, 0, -1},
      {0, {"OK"}, -1, 0},  {1, {"OK"}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.status) + " " + ::testing::PrintToString(c.buttons));
    EXPECT_EQ(kdialogAnswer(ToolOutput{c.status, ""}, c.cancel, c.buttons), c.answer);
  }
}

TEST(AskOnDesktop, TheFirstToolThatShowsItThenANotification) {
  const fonts::Env gnome{"linux", "/home/ada", {{"XDG_CURRENT_DESKTOP", "GNOME"}}};
  const fonts::Env kde{"linux", "/home/ada", {{"XDG_CURRENT_DESKTOP", "KDE"}}};
  {
    // zenity missing, kdialog answers No.
    FakeTools tools;
    // Results are used up in the order of the calls: the first fails to start, the second exits
    // with 1, kdialog's No.
    tools.answer(fail("could not start /usr/bin/zenity")).answer(ToolOutput{1, ""});
    EXPECT_EQ(askOnDesktop(tools, gnome, "Running", 1, kRunning), 0);
    const std::vector<ToolCall> calls = tools.calls();
    ASSERT_EQ(calls.size(), 2u);
    // The long limit leaves a person a whole day to answer before the runner ends the dialog.
    EXPECT_EQ(calls[0], ToolCall::run(kZenity, zenityArguments("Running", 1, kRunning), 24h));
    EXPECT_EQ(calls[1], ToolCall::run(kKdialog, kdialogArguments("Running", 1, kRunning), 24h));
  }
  {
    // On KDE kdialog is asked first; zenity never.
    FakeTools tools;
    tools.answer(ToolOutput{0, ""});
    EXPECT_EQ(askOnDesktop(tools, kde, "Running", 1, kRunning), 2);
    ASSERT_EQ(tools.calls().size(), 1u);
    EXPECT_EQ(tools.calls()[0].program, kKdialog);
  }
  {
    // zenity without a display, no kdialog: the message as a notification.
    FakeTools tools;
    tools.answer(ToolOutput{255, ""}).answer(fail("could not start")).answer(ToolOutput{0, ""});
    // A notification offers no buttons, so even one delivered with status 0 gives kNoDialog rather
    // than an index.
    EXPECT_EQ(askOnDesktop(tools, gnome, "A & <b>", 1, kRunning), kNoDialog);
    ASSERT_EQ(tools.calls().size(), 3u);
    // The message is escaped here, unlike zenity's text, which goes unchanged beside --no-markup.
    EXPECT_EQ(tools.calls()[2],
              ToolCall::run(kNotifySend,
                            {"--app-name=Quillery Helper", "--icon=quillery-helper", "Quillery Helper",
                             "A &amp; &lt;b&gt;"},
                            10s));
  }
  {
    // A person's Escape in zenity is an answer: nothing else is tried.
    FakeTools tools;
    tools.answer(ToolOutput{1, ""});
    EXPECT_EQ(askOnDesktop(tools, gnome, "Remove?", 0, kRemove), -1);
    EXPECT_EQ(tools.calls().size(), 1u);
  }
}

// LANGUAGE goes before LC_ALL, then LC_MESSAGES, then LANG; a language other than Spanish or
// Chinese falls back to English.
TEST(LocaleLanguage, AsGettextReadsTheVariables) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string_view language;
  };
  // For example, LANGUAGE "es:de" beats a German LANG and gives "es". The last row shows that a
  // value merely beginning with "es" is not taken for Spanish.
  const Case cases[] = {
      {{}, "en"},
      {{{"LANG", "es_ES.UTF-8"}}, "es"},
      {{{"LANG", "zh_CN.UTF-8"}}, "zh"},
      {{{"LANG", "zh_TW"}}, "zh"},
      {{{"LANG", "es_MX.UTF-8@euro"}}, "es"},
      {{{"LANG", "fr_FR.UTF-8"}}, "en"},
      {{{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "es_ES.UTF-8"}}, "es"},
      {{{"LC_MESSAGES", "es_ES.UTF-8"}, {"LC_ALL", "zh_CN.UTF-8"}}, "zh"},
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "es:de"}}, "es"},
      {{{"LANG", "es_ES.UTF-8"}, {"LANGUAGE", "fr:es"}}, "en"},  // only the first entry decides
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "es"}}, "en"},         // LANGUAGE counts for no C locale
      {{{"LC_ALL", "POSIX"}, {"LANG", "es_ES.UTF-8"}}, "en"},
      {{{"LANG", "español"}}, "en"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.vars));
    EXPECT_EQ(localeLanguage(fonts::Env{"linux", "/home/ada", c.vars}), c.language);
  }
}

TEST(LinuxTexts, OwnWordingInThreeLanguagesElseTheCommonText) {
  for (const Text& text : linuxTexts()) {
    SCOPED_TRACE(text.key);
    for (std::string_view words : {text.en, text.es, text.zh}) {
      EXPECT_FALSE(words.empty());
      // A Linux desktop has no Mac, Safari, Trash or certificate to speak of.
      for (std::string_view mac : {"Mac", "Safari", "Trash", "Papelera", "废纸篓", "certif", "证书"}) {
        EXPECT_EQ(words.find(mac), std::string_view::npos) << words;
      }
    }
    // Chinese text uses full-width punctuation, so these ASCII marks must not appear in it.
    EXPECT_EQ(text.zh.find_first_of(",:?()"), std::string_view::npos) << text.zh;
    // The address goes into the one %s of noBrowser; no other text has one.
    for (std::string_view words : {text.en, text.es, text.zh}) {
      // Comparing two truth values checks both ways: noBrowser must hold the placeholder in each
      // language, and other keys must not.
      EXPECT_EQ(words.find("%s") != std::string_view::npos, text.key == "noBrowser") << words;
    }
  }
  EXPECT_EQ(linuxTextOf("removed", "en"),
            "Quillery Helper is removed. To take the program away as well, uninstall its package.");
  EXPECT_EQ(linuxTextOf("remove", "es"), "Quitar…");
  // For this key the Linux lookup has to agree with the common one.
  EXPECT_EQ(linuxTextOf("remove", "es"), textOf("remove", "es"));
}

}  // namespace
}  // namespace quillery::app
