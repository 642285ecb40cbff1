#include "app/texts.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/text.h"

namespace quillery::app {

namespace {

using namespace std::chrono_literals;

// "…" is the one character U+2026, never three dots; the Chinese texts use
// full-width punctuation.
constexpr Text kTexts[] = {
    {"notNow", "Not Now", "Ahora no", "以后再说"},
    {"continue", "Continue", "Continuar", "继续"},
    {"ok", "OK", "OK", "好"},
    {"remove", "Remove…", "Quitar…", "移除…"},
    {"close", "Close", "Cerrar", "关闭"},
    {"openPage", "Open Fonts Page", "Abrir la página de fuentes", "打开字体页面"},
    {"cancel", "Cancel", "Cancelar", "取消"},
    {"removeNow", "Remove", "Quitar", "移除"},
    {"setUpSafari", "Set Up Safari…", "Configurar Safari…", "设置 Safari…"},
    {"https",
     "Quillery Helper lets Quillery list the fonts on this Mac in Safari and Firefox."
     "\n\n"
     "So that Safari can read it directly, without opening a small window each time, "
     "macOS will ask for your password once, to trust a certificate Quillery Helper makes on this Mac. "
     "The certificate works on this Mac only.",
     "Quillery Helper permite que Quillery muestre las fuentes de este Mac en Safari y Firefox."
     "\n\n"
     "Para que Safari lo lea directamente, sin abrir una ventanita cada vez, macOS te pedirá la contraseña "
     "una vez para confiar en un certificado que Quillery Helper crea en este Mac. "
     "El certificado solo sirve en este Mac.",
     "Quillery Helper 让 Quillery 在 Safari 和 Firefox 里列出这台 Mac 上的字体。"
     "\n\n"
     "为了让 Safari 直接读取、不用每次弹出小窗口，macOS 会请你输入一次密码，"
     "信任 Quillery Helper 在这台 Mac 上生成的一张证书。"
     "这张证书只在这台 Mac 上有效。",
    },
    {"running",
     "Quillery Helper is running: "
     "the Fonts pages of Quillery can list the fonts on this Mac in Safari and Firefox.",
     "Quillery Helper está en marcha: "
     "las páginas de fuentes de Quillery pueden mostrar las fuentes de este Mac en Safari y Firefox.",
     "Quillery Helper 正在运行："
     "Quillery 的字体页面可以在 Safari 和 Firefox 里列出这台 Mac 上的字体。",
    },
    {"removeAsk",
     "Remove Quillery Helper? "
     "It stops, it no longer starts when you log in, and the certificate it made is taken away. "
     "Then you can move the app to the Trash.",
     "¿Quitar Quillery Helper? "
     "Se detiene, deja de iniciarse al iniciar sesión y se elimina el certificado que creó. "
     "Después puedes mover la app a la Papelera.",
     "移除 Quillery Helper？"
     "它会停止运行，登录时不再自动启动，它生成的证书也会删除。"
     "之后你可以把 App 移到废纸篓。",
    },
    {"safariNotSet",
     "For now Safari opens a small window each time to read it: "
     "the certificate that lets Safari read it directly is not set up, or needs renewing. "
     "Set Up Safari… makes a new one: "
     "macOS asks for your password once.",
     "Por ahora Safari abre cada vez una ventanita para leerlo: "
     "el certificado que le permite leerlo directamente no está configurado o hay que renovarlo. "
     "Configurar Safari… crea uno nuevo: "
     "macOS te pedirá la contraseña una vez.",
     "目前 Safari 每次都要弹出一个小窗口来读取："
     "让 Safari 直接读取的证书还没有设置，或需要更新。"
     "点“设置 Safari…”会生成一张新证书，macOS 会请你输入一次密码。",
    },
    {"safariFailed",
     "Safari is not set up: "
     "macOS did not trust the certificate. "
     "Safari still reads the fonts through a small window. "
     "To try again, open Quillery Helper again.",
     "Safari no se ha configurado: "
     "macOS no confió en el certificado. "
     "Safari sigue leyendo las fuentes mediante una ventanita. "
     "Para intentarlo de nuevo, vuelve a abrir Quillery Helper.",
     "没有设置好 Safari："
     "macOS 没有信任这张证书。"
     "Safari 仍会通过小窗口读取字体。"
     "想再试一次，请再次打开 Quillery Helper。",
    },
    {"removed",
     "Quillery Helper is removed. "
     "You can move the app to the Trash now.",
     "Quillery Helper se ha quitado. "
     "Ya puedes mover la app a la Papelera.",
     "Quillery Helper 已移除，现在可以把 App 移到废纸篓。",
    },
    {"move",
     "Move Quillery Helper to your Applications folder first (drag it there in the Finder), then open it from there."
     "\n\n"
     "It starts each time you log in, and it can do so only from the Applications folder.",
     "Primero mueve Quillery Helper a tu carpeta Aplicaciones (arrástralo allí en el Finder) y ábrelo desde allí."
     "\n\n"
     "Se inicia cada vez que inicias sesión, y solo puede hacerlo desde la carpeta Aplicaciones.",
     "请先把 Quillery Helper 拖进“应用程序”文件夹，再从那里打开它。"
     "\n\n"
     "它会在你每次登录时自动启动，只有放在“应用程序”文件夹里才能做到。",
    },
};

// A Linux desktop's own wording of the texts that speak of the Mac, and the
// texts only it shows: no certificate, no Trash, the program installed as a
// package; the address the browser could not open is put in for %s.
constexpr Text kLinuxTexts[] = {
    {"running",
     "Quillery Helper is running: the Fonts pages of Quillery can list the fonts on this computer.",
     "Quillery Helper está en marcha: las páginas de fuentes de Quillery pueden mostrar las fuentes de este "
     "ordenador.",
     "Quillery Helper 正在运行：Quillery 的字体页面可以列出这台电脑上的字体。",
    },
    {"notAtLogin",
     "It does not start when you log in: starting it at login is turned off in your desktop's settings.",
     "No se inicia al iniciar sesión: el inicio automático está desactivado en la configuración de tu escritorio.",
     "它不会在登录时启动：桌面设置里关闭了它的自动启动。",
    },
    {"removeAsk",
     "Remove Quillery Helper? It stops, it no longer starts when you log in, and its files are taken away. "
     "The program itself stays installed.",
     "¿Quitar Quillery Helper? Se detiene, deja de iniciarse al iniciar sesión y se eliminan sus archivos. "
     "El programa sigue instalado.",
     "移除 Quillery Helper？它会停止运行，登录时不再自动启动，它的文件也会删除。程序本身仍然保留安装。",
    },
    {"removed",
     "Quillery Helper is removed. To take the program away as well, uninstall its package.",
     "Quillery Helper se ha quitado. Para quitar también el programa, desinstala su paquete.",
     "Quillery Helper 已移除。如果也想删除程序，请卸载它的软件包。",
    },
    {"noBrowser",
     "The Fonts page could not be opened in a browser. Open this address in your browser: %s",
     "No se pudo abrir la página de fuentes en un navegador. Abre esta dirección en tu navegador: %s",
     "无法在浏览器中打开字体页面。请在浏览器中打开这个地址：%s",
    },
};

// defaults prints its list at once; one that hangs must not hold a dialog.
constexpr auto kDefaultsDeadline = 5s;

bool quoteOrBracket(char c) { return c == '"' || c == ',' || c == '(' || c == ')' || c == '[' || c == ']'; }

}  // namespace

std::span<const Text> texts() { return kTexts; }

std::span<const Text> linuxTexts() { return kLinuxTexts; }

std::string_view languageOf(std::string_view preferred) {
  // The property-list text form: "(", then one quoted code and a comma per
  // line, then ")". Codes written without quotes (en-GB) are read the same.
  while (!preferred.empty()) {
    const std::size_t end = std::min(preferred.find('\n'), preferred.size());
    std::string_view piece = trimAsciiSpace(preferred.substr(0, end));
    preferred.remove_prefix(std::min(end + 1, preferred.size()));
    while (!piece.empty() && quoteOrBracket(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && quoteOrBracket(piece.back())) piece.remove_suffix(1);
    if (piece.empty()) continue;
    for (std::string_view code : {"en", "es", "zh"}) {
      if (piece.size() < code.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < code.size(); ++i) same = same && asciiLower(piece[i]) == code[i];
      if (same && (piece.size() == code.size() || piece[code.size()] == '-')) return code;
    }
    return "en";
  }
  return "en";
}

std::string_view macLanguage(const ToolRunner& tools) {
  // Its output counts even when the tool fails: whatever it printed is read.
  const Expected<ToolOutput> read =
      tools.run("/usr/bin/defaults", {"read", "-g", "AppleLanguages"}, kDefaultsDeadline);
  return read ? languageOf(read->out) : "en";
}

std::string_view localeLanguage(const fonts::Env& env) {
  // gettext's order: LC_ALL over LC_MESSAGES over LANG for the locale, and
  // LANGUAGE's list over all of them unless the locale is C (where gettext
  // ignores LANGUAGE, and so does this).
  const std::string locale = env.get({"LC_ALL", "LC_MESSAGES", "LANG"});
  const auto language = [](std::string_view value) {
    // ll_CC.codeset@modifier: only ll and CC count.
    value = value.substr(0, std::min(value.find_first_of(".@:"), value.size()));
    std::string code(value);
    std::replace(code.begin(), code.end(), '_', '-');
    return languageOf(code);
  };
  const std::string_view bare = std::string_view(locale).substr(0, std::min(locale.find_first_of(".@"), locale.size()));
  const bool plain = locale.empty() || bare == "C" || bare == "POSIX";
  if (const std::string list = env.get({"LANGUAGE"}); !list.empty() && !plain) return language(list);
  return plain ? "en" : language(locale);
}

std::string_view linuxTextOf(std::string_view key, std::string_view language) {
  for (const Text& text : kLinuxTexts) {
    if (text.key != key) continue;
    if (language == "es") return text.es;
    if (language == "zh") return text.zh;
    return text.en;
  }
  return textOf(key, language);
}

std::string_view textOf(std::string_view key, std::string_view language) {
  for (const Text& text : kTexts) {
    if (text.key != key) continue;
    if (language == "es") return text.es;
    if (language == "zh") return text.zh;
    return text.en;
  }
  return {};
}

std::string words(const ToolRunner& tools, std::string_view key) {
  return std::string(textOf(key, macLanguage(tools)));
}

}  // namespace quillery::app
