#include "app/macos/dialogs.h"

#include <fstream>
#include <filesystem>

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

TEST(Texts, EveryKeyInThreeLanguagesWithItsOwnPunctuation) {
  std::vector<std::string_view> keys;
  for (const Text& text : texts()) {
    SCOPED_TRACE(text.key);
    keys.push_back(text.key);
    EXPECT_FALSE(text.en.empty());
    EXPECT_FALSE(text.es.empty());
    EXPECT_FALSE(text.zh.empty());
    for (std::string_view words : {text.en, text.es, text.zh}) EXPECT_EQ(words.find("..."), std::string_view::npos);
    // Chinese texts take the full-width forms of these marks.
    EXPECT_EQ(text.zh.find_first_of(",:?()"), std::string_view::npos) << text.zh;
  }
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("notNow", "continue", "ok", "remove", "close", "openPage",
                                                    "cancel", "removeNow", "setUpSafari", "https", "running",
                                                    "removeAsk", "safariNotSet", "safariFailed", "removed", "move"));
  EXPECT_EQ(textOf("remove", "en"), "Remove\u2026");
  EXPECT_EQ(textOf("setUpSafari", "zh"), "设置 Safari\u2026");
  EXPECT_TRUE(textOf("running", "zh").starts_with("Quillery Helper 正在运行："));
  EXPECT_TRUE(textOf("removeAsk", "es").starts_with("¿Quitar Quillery"));
  EXPECT_EQ(textOf("nothing", "en"), "");
}

TEST(Texts, EveryTextOfEveryLanguageWordForWord) {
  // Written out again here, apart from the program's table, so that a changed
  // word in any text of any language shows.
  struct Row {
    std::string_view key, en, es, zh;
  };
  const Row rows[] = {
      {"notNow", "Not Now",
       "Ahora no",
       "以后再说"},
      {"continue", "Continue",
       "Continuar",
       "继续"},
      {"ok", "OK",
       "OK",
       "好"},
      {"remove", "Remove…",
       "Quitar…",
       "移除…"},
      {"close", "Close",
       "Cerrar",
       "关闭"},
      {"openPage", "Open Fonts Page",
       "Abrir la página de fuentes",
       "打开字体页面"},
      {"cancel", "Cancel",
       "Cancelar",
       "取消"},
      {"removeNow", "Remove",
       "Quitar",
       "移除"},
      {"setUpSafari", "Set Up Safari…",
       "Configurar Safari…",
       "设置 Safari…"},
      {"https", "Quillery Helper lets Quillery list the fonts on this Mac in Safari and Firefox.\n\nSo that Safari can read it directly, without opening a small window each time, macOS will ask for your password once, to trust a certificate Quillery Helper makes on this Mac. The certificate works on this Mac only.",
       "Quillery Helper permite que Quillery muestre las fuentes de este Mac en Safari y Firefox.\n\nPara que Safari lo lea directamente, sin abrir una ventanita cada vez, macOS te pedirá la contraseña una vez para confiar en un certificado que Quillery Helper crea en este Mac. El certificado solo sirve en este Mac.",
       "Quillery Helper 让 Quillery 在 Safari 和 Firefox 里列出这台 Mac 上的字体。\n\n为了让 Safari 直接读取、不用每次弹出小窗口，macOS 会请你输入一次密码，信任 Quillery Helper 在这台 Mac 上生成的一张证书。这张证书只在这台 Mac 上有效。"},
      {"running", "Quillery Helper is running: the Fonts pages of Quillery can list the fonts on this Mac in Safari and Firefox.",
       "Quillery Helper está en marcha: las páginas de fuentes de Quillery pueden mostrar las fuentes de este Mac en Safari y Firefox.",
       "Quillery Helper 正在运行：Quillery 的字体页面可以在 Safari 和 Firefox 里列出这台 Mac 上的字体。"},
      {"removeAsk", "Remove Quillery Helper? It stops, it no longer starts when you log in, and the certificate it made is taken away. Then you can move the app to the Trash.",
       "¿Quitar Quillery Helper? Se detiene, deja de iniciarse al iniciar sesión y se elimina el certificado que creó. Después puedes mover la app a la Papelera.",
       "移除 Quillery Helper？它会停止运行，登录时不再自动启动，它生成的证书也会删除。之后你可以把 App 移到废纸篓。"},
      {"safariNotSet", "For now Safari opens a small window each time to read it: the certificate that lets Safari read it directly is not set up, or needs renewing. Set Up Safari… makes a new one: macOS asks for your password once.",
       "Por ahora Safari abre cada vez una ventanita para leerlo: el certificado que le permite leerlo directamente no está configurado o hay que renovarlo. Configurar Safari… crea uno nuevo: macOS te pedirá la contraseña una vez.",
       "目前 Safari 每次都要弹出一个小窗口来读取：让 Safari 直接读取的证书还没有设置，或需要更新。点“设置 Safari…”会生成一张新证书，macOS 会请你输入一次密码。"},
      {"safariFailed", "Safari is not set up: macOS did not trust the certificate. Safari still reads the fonts through a small window. To try again, open Quillery Helper again.",
       "Safari no se ha configurado: macOS no confió en el certificado. Safari sigue leyendo las fuentes mediante una ventanita. Para intentarlo de nuevo, vuelve a abrir Quillery Helper.",
       "没有设置好 Safari：macOS 没有信任这张证书。Safari 仍会通过小窗口读取字体。想再试一次，请再次打开 Quillery Helper。"},
      {"removed", "Quillery Helper is removed. You can move the app to the Trash now.",
       "Quillery Helper se ha quitado. Ya puedes mover la app a la Papelera.",
       "Quillery Helper 已移除，现在可以把 App 移到废纸篓。"},
      {"move", "Move Quillery Helper to your Applications folder first (drag it there in the Finder), then open it from there.\n\nIt starts each time you log in, and it can do so only from the Applications folder.",
       "Primero mueve Quillery Helper a tu carpeta Aplicaciones (arrástralo allí en el Finder) y ábrelo desde allí.\n\nSe inicia cada vez que inicias sesión, y solo puede hacerlo desde la carpeta Aplicaciones.",
       "请先把 Quillery Helper 拖进“应用程序”文件夹，再从那里打开它。\n\n它会在你每次登录时自动启动，只有放在“应用程序”文件夹里才能做到。"},
  };
  ASSERT_EQ(texts().size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    EXPECT_EQ(textOf(row.key, "en"), row.en);
    EXPECT_EQ(textOf(row.key, "es"), row.es);
    EXPECT_EQ(textOf(row.key, "zh"), row.zh);
  }
}

TEST(MacLanguage, OnlyTheFirstPreferredLanguageDecides) {
  struct Case {
    std::string output;
    std::string_view language;
  };
  const Case cases[] = {
      {"(\n    \"es-419\",\n    \"en-US\"\n)\n", "es"},
      {"(\n    \"zh-Hant-TW\"\n)\n", "zh"},
      {"(\n    \"zh-Hans-CN\",\n    es\n)", "zh"},
      {"(\n    \"pt-BR\",\n    \"es-ES\"\n)\n", "en"},
      {"(\n    \"fr-FR\",\n    \"es\"\n)\n", "en"},
      {"(\n  ES\n)", "es"},
      {"(\n    \"esperanto\"\n)", "en"},  // a code with "es" in front is not Spanish
      {"(\n    \"zh_CN\"\n)", "en"},
      {"\n\n  \"es\"", "es"},
      {"", "en"},
      {"()", "en"},
      {"\"\",\n\"zh\"", "zh"},  // a piece with nothing left is skipped
      {std::string("\0\xff\xfe es-MX", 6), "en"},
      {std::string(1 << 20, '('), "en"},
      {std::string(1 << 20, '\n') + "zh", "zh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.output.substr(0, 40)));
    EXPECT_EQ(languageOf(c.output), c.language);
  }
}

TEST(MacLanguage, AsksDefaultsEveryTimeAndFallsBackToEnglish) {
  FakeTools tools;
  tools.answer(ToolOutput{0, "(\n    \"es-419\"\n)\n"})
      .answer(ToolOutput{1, "(\n    \"zh-Hans\"\n)\n"})  // a failing tool's output still counts
      .answer(fail("could not start /usr/bin/defaults"));
  EXPECT_EQ(words(tools, "close"), "Cerrar");
  EXPECT_EQ(words(tools, "close"), "关闭");
  EXPECT_EQ(words(tools, "close"), "Close");
  const ToolCall read = ToolCall::run("/usr/bin/defaults", {"read", "-g", "AppleLanguages"}, 5s);
  EXPECT_THAT(tools.calls(), ::testing::ElementsAre(read, read, read));
}

// The script argument of osascript's arguments.
const std::string& scriptLine(const Strings& args) { return args.at(5); }

TEST(Dialog, TextsTravelAsArgumentsAndTheScriptNamesItemsOnly) {
  const std::string message = "Say \"hi\" \\ and\nthen \u2026 '\"\" & end";
  const Strings buttons{"Re\"move\u2026", "Close\\", "Open \"Page\""};
  FakeTools tools;
  tools.answer(ToolOutput{0, "Close\\\n"});
  EXPECT_EQ(dialogWithIcon(tools, "", message, 1, buttons), 1);

  const Strings args = tools.calls().at(0).args;
  EXPECT_EQ(tools.calls().at(0).program, "/usr/bin/osascript");
  EXPECT_EQ(scriptLine(args),
            "return button returned of (display dialog (item 1 of argv) with title \"Quillery Helper\" buttons "
            "{(item 3 of argv), (item 4 of argv), (item 5 of argv)} default button 3 cancel button 2 with icon note)");
  EXPECT_EQ(args, (Strings{"-e", "on run argv", "-e", "activate", "-e", scriptLine(args), "-e", "end run", message, "",
                           buttons[0], buttons[1], buttons[2]}));
}

TEST(Dialog, AnswersMapToIndexesAndEverythingElseToMinusOne) {
  const Strings buttons{"Not Now", "Continue"};
  struct Case {
    Expected<ToolOutput> shown;
    int answer;
  };
  const Case cases[] = {
      {ToolOutput{0, "Continue\n"}, 1},
      {ToolOutput{0, "  Not Now \n"}, 0},
      // The cancel button and Escape end osascript with a failure.
      {ToolOutput{1, "execution error: User canceled. (-128)\n"}, -1},
      {ToolOutput{1, "Continue\n"}, -1},
      {ToolOutput{-1, ""}, -1},
      {ToolOutput{0, ""}, -1},
      {ToolOutput{0, "continue\n"}, -1},
      {ToolOutput{0, std::string("Continue\0", 9)}, -1},
      {ToolOutput{0, std::string(1 << 20, 'x')}, -1},
      {fail("could not start /usr/bin/osascript"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown ? c.shown->out.substr(0, 40) : c.shown.error().text);
    FakeTools tools;
    tools.answer(c.shown);
    EXPECT_EQ(dialogWithIcon(tools, "", "Question", 0, buttons), c.answer);
  }
}

TEST(Dialog, CancelClauseOnlyForAButtonInTheList) {
  for (int cancel : {-1, 1, 2}) {
    SCOPED_TRACE(cancel);
    const Strings args = dialogArguments("m", cancel, {"A", "B"}, "");
    const bool named = scriptLine(args).find(" cancel button") != std::string::npos;
    EXPECT_EQ(named, cancel == 1);
    EXPECT_NE(scriptLine(args).find("default button 2"), std::string::npos);
  }
}

TEST(Dialog, TheBundleIconWhenTheBundleHasOne) {
  const std::filesystem::path bundle = std::filesystem::path(::testing::TempDir()) / "Icon Test.app";
  std::filesystem::remove_all(bundle);
  std::filesystem::create_directories(bundle / "Contents/Resources");
  EXPECT_EQ(iconOf(bundle.string()), "");
  EXPECT_EQ(iconOf(""), "");
  std::ofstream(bundle / "Contents/Resources/AppIcon.icns") << "icns";
  const std::string icon = (bundle / "Contents/Resources/AppIcon.icns").string();
  EXPECT_EQ(iconOf(bundle.string()), icon);

  const Strings args = dialogArguments("m", -1, {"OK"}, icon);
  EXPECT_THAT(scriptLine(args), ::testing::EndsWith("default button 1 with icon (POSIX file (item 2 of argv)))"));
  EXPECT_EQ(args.at(9), icon);
  std::filesystem::remove_all(bundle);
}

TEST(Dialog, TellShowsOneOkButtonInThePersonsLanguage) {
  FakeTools tools;
  tools.answer(ToolOutput{0, "(\n \"zh-Hans\"\n)"}).answer(ToolOutput{0, "好\n"});
  tell(tools, "message");
  const std::vector<ToolCall> calls = tools.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args.back(), "好");
  EXPECT_EQ(calls[1].args.size(), 11u);
  EXPECT_THAT(scriptLine(calls[1].args), ::testing::HasSubstr("buttons {(item 3 of argv)} default button 1 with"));
}

}  // namespace
}  // namespace quillery::app
