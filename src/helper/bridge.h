// The bridge page served at /bridge. A page of the service that may not read
// the plain-HTTP API on the loopback address directly opens this page in a
// window of its own; the window belongs to the API's origin, takes requests
// from its opener through window messages, fetches the API paths itself and
// posts the answers back.
//
// Messages (member names are part of the interface):
//   opener -> bridge  {quilleryHelper: "get", path, id}
//   bridge -> opener  {quilleryHelper: "ready", version}            once, at start
//   bridge -> opener  {quilleryHelper: "reply", id, status, type, body}
// `body` is an ArrayBuffer handed over rather than copied; `status` is 0 when
// the fetch got no answer. A path outside /v1/hello, /v1/fonts and the
// record, features and file routes of a 16-digit lower-case identifier (no
// query, nothing after it) is answered 400 {"error":"bad_path"} by the page
// itself. The window reads "o" (its opener's origin) and "l" (the language of
// its words) from the fragment of its address, answers only when "o" is one of
// the allowed origins and only messages of that origin from its opener, and
// closes itself once a second check finds the opener gone.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace quillery::helper {

// The words of one language; JSON members "title", "busy", "wrong" in this
// order. Title names the window, busy is shown while it serves its opener,
// wrong when it was not opened by an allowed page.
struct bridgeText {
  std::string_view Title;
  std::string_view Busy;
  std::string_view Wrong;
};

struct bridgeLanguage {
  std::string_view Code;
  bridgeText Words;
};

// Language code to words, sorted by code (the page's JSON object keeps this
// order). The page falls back to "en" for a language that is not here.
inline constexpr std::array<bridgeLanguage, 3> bridgeWords{{
    {"en",
     {"Quillery helper",
      "Handing the fonts installed on this computer to Quillery. This window closes by itself.",
      "This window is opened by the Fonts page of Quillery. It does nothing on its own: you can "
      "close it."}},
    {"es",
     {"Asistente de Quillery",
      "Pasando a Quillery las fuentes instaladas en este ordenador. Esta ventana se cierra sola.",
      "Esta ventana la abre la página Fuentes de Quillery. Sola no hace nada: puedes cerrarla."}},
    {"zh",
     {"Quillery 助手",
      "正在把这台电脑上安装的字体交给 Quillery，这个窗口会自己关闭。",
      "这个窗口由 Quillery 的字体页打开，单独打开时什么也不做，可以直接关掉。"}},
}};

// The page, with `nonce` in its style and script elements (the caller puts the
// same nonce into the Content-Security-Policy header) and the allowed
// `origins`, the words and `version` as JSON in its script. Every inserted
// value goes through the JSON writer, which escapes "<", ">" and "&", so none
// can end the script element; inserted text is never searched for
// placeholders. Built anew for every answer, since the nonce changes.
std::string bridgePage(const std::vector<std::string>& origins, std::string_view version,
                       std::string_view nonce);

}  // namespace quillery::helper
