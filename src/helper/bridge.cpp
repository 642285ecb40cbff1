#include "helper/bridge.h"

#include "base/json.h"

namespace quillery::helper {

namespace {

// The page. Its placeholders are the only "{{" in it. The script keeps to
// what the Content-Security-Policy of the route allows: its own nonce, no
// inline handlers, fetches to its own origin only.
constexpr std::string_view kTemplate = R"page(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width">
<meta name="referrer" content="no-referrer">
<title>Quillery</title>
<style nonce="{{nonce}}">
body { font: 15px/1.5 -apple-system, BlinkMacSystemFont, "Segoe UI", system-ui, sans-serif; margin: 0; padding: 22px; color: #1a1a1a; background: #fbfaf7; }
h1 { font-size: 16px; margin: 0 0 6px; }
p { margin: 0; color: #555; }
@media (prefers-color-scheme: dark) {
  body { background: #161616; color: #eee; }
  p { color: #aaa; }
}
</style>
</head>
<body>
<h1 id="t">Quillery</h1>
<p id="m"></p>
<script nonce="{{nonce}}">
"use strict";
const ORIGINS = {{origins}};
const WORDS = {{words}};
const PATH = /^\/v1\/(hello|fonts|record\/[0-9a-f]{16}|features\/[0-9a-f]{16}|file\/[0-9a-f]{16})$/;

const params = new URLSearchParams(location.hash.slice(1));
const site = params.get("o");
const language = params.get("l");
const words = Object.prototype.hasOwnProperty.call(WORDS, language) ? WORDS[language] : WORDS.en;
document.title = words.title;
document.getElementById("t").textContent = words.title;
const line = document.getElementById("m");

// The answer to one request: status, type and body bytes.
async function answer(path) {
  if (typeof path !== "string" || !PATH.test(path)) {
    return {status: 400, type: "application/json",
            body: new TextEncoder().encode('{"error":"bad_path"}').buffer};
  }
  try {
    const response = await fetch(path, {cache: "no-store"});
    const body = await response.arrayBuffer();
    return {status: response.status, type: response.headers.get("Content-Type") || "", body};
  } catch (failed) {
    return {status: 0, type: "", body: new ArrayBuffer(0)};
  }
}

if (!window.opener || site === null || !ORIGINS.includes(site)) {
  line.textContent = words.wrong;
} else {
  line.textContent = words.busy;
  window.addEventListener("message", async (event) => {
    const data = event.data;
    if (event.origin !== site || event.source !== window.opener || data === null ||
        data === undefined || data.quilleryHelper !== "get") {
      return;
    }
    const id = data.id;
    const {status, type, body} = await answer(data.path);
    const opener = window.opener;
    if (!opener) return;
    opener.postMessage({quilleryHelper: "reply", id, status, type, body}, site, [body]);
  });
  window.opener.postMessage({quilleryHelper: "ready", version: {{version}}}, site);
  setInterval(() => {
    if (!window.opener || window.opener.closed) window.close();
  }, 1000);
}
</script>
</body>
</html>
)page";

struct Placeholder {
  std::string_view name;  // with its braces
  int value;              // index into the values of one page
};
constexpr Placeholder kPlaceholders[] = {
    {"{{nonce}}", 0}, {"{{origins}}", 1}, {"{{words}}", 2}, {"{{version}}", 3}};

// The words never change; encoded once.
const std::string& wordsJSON() {
  static const std::string json = [] {
    JsonWriter out;
    out.beginObject();
    for (const bridgeLanguage& language : bridgeWords) {
      out.key(language.Code);
      out.beginObject();
      out.key("title");
      out.string(language.Words.Title);
      out.key("busy");
      out.string(language.Words.Busy);
      out.key("wrong");
      out.string(language.Words.Wrong);
      out.endObject();
    }
    out.endObject();
    return out.take();
  }();
  return json;
}

}  // namespace

std::string bridgePage(const std::vector<std::string>& origins, std::string_view version,
                       std::string_view nonce) {
  JsonWriter originsJSON;
  originsJSON.beginArray();
  for (const std::string& origin : origins) originsJSON.string(origin);
  originsJSON.endArray();
  std::string versionJSON;
  appendJsonString(versionJSON, version);
  const std::string_view values[] = {nonce, originsJSON.text(), wordsJSON(), versionJSON};

  std::string page;
  page.reserve(kTemplate.size() + 2 * nonce.size() + originsJSON.text().size() +
               wordsJSON().size() + versionJSON.size());
  // One pass over the template: the values go to the output and are never
  // looked at again.
  std::size_t at = 0;
  while (at < kTemplate.size()) {
    const std::size_t open = kTemplate.find("{{", at);
    if (open == std::string_view::npos) break;
    page.append(kTemplate, at, open - at);
    at = open;
    bool replaced = false;
    for (const Placeholder& placeholder : kPlaceholders) {
      if (kTemplate.substr(open).starts_with(placeholder.name)) {
        page.append(values[placeholder.value]);
        at += placeholder.name.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      page.append("{{");
      at += 2;
    }
  }
  page.append(kTemplate.substr(at));
  return page;
}

}  // namespace quillery::helper
