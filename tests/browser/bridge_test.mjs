// The bridge page and the API's CORS answers in a real browser: Debian's
// Chromium (found on PATH, or QUILLERY_CHROMIUM) driven by Playwright, against
// the API server that the fixture program given as the first argument runs.
//
//   node tests/browser/bridge_test.mjs path/to/browser_api_server
//
// Two small pages of this script's own stand for the service: one on an
// origin the server allows, one on an origin it does not.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

const serverProgram = process.argv[2];
// A bound on each test, so a reply that never comes fails that test alone.
const kTestLimit = 60_000;

// The flags that let Chromium start quietly on a machine without a network.
const chromiumFlags = [
  "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
  "--disable-component-update", "--disable-sync",
];

function findChromium() {
  if (process.env.QUILLERY_CHROMIUM) return process.env.QUILLERY_CHROMIUM;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error("no chromium on PATH (scripts/setup --tests installs it)");
}

// Chromium's environment: a home folder of the test's own, so that it writes
// nothing (crash report settings, dconf, fontconfig's cache) into the
// person's, and a fontconfig that lists no font, so that nothing it shows
// depends on the machine's fonts.
function browserEnvironment(home) {
  const env = {...process.env, HOME: home, FONTCONFIG_FILE: path.join(home, "fonts.conf")};
  for (const name of ["XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"]) delete env[name];
  fs.writeFileSync(env.FONTCONFIG_FILE, '<?xml version="1.0"?>\n<fontconfig>\n' +
                   `<cachedir>${home}/.cache/fontconfig</cachedir>\n</fontconfig>\n`);
  return env;
}

// The service's stand-in page. It keeps every message it receives and offers
// the test a few calls: open the bridge, ask it for a path, let its frame ask.
const openerPage = `<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>
<iframe id="frame" src="/frame"></iframe>
<script>
window.received = [];
const waiting = new Map();
function describe(event) {
  const data = event.data;
  const out = {origin: event.origin, fromBridge: event.source === window.bridge, data};
  if (data && data.body !== undefined) {
    out.data = Object.assign({}, data, {body: undefined});
    out.isArrayBuffer = data.body instanceof ArrayBuffer;
    out.bytes = out.isArrayBuffer ? Array.from(new Uint8Array(data.body)) : null;
    out.text = out.isArrayBuffer ? new TextDecoder().decode(data.body) : null;
  }
  return out;
}
let readyFound;
window.ready = new Promise((resolve) => { readyFound = resolve; });
window.addEventListener("message", (event) => {
  const entry = describe(event);
  window.received.push(entry);
  const data = event.data;
  if (data && data.quilleryHelper === "ready") readyFound(entry);
  const key = data && data.quilleryHelper === "reply" ? JSON.stringify(data.id) : null;
  if (waiting.has(key)) {
    waiting.get(key)(entry);
    waiting.delete(key);
  }
  if (data === "frame-sent" && waiting.has("frame-sent")) waiting.get("frame-sent")();
});
window.openBridge = (url) => { window.bridge = window.open(url, "quillery-bridge"); };
window.ask = (path, id) => new Promise((resolve) => {
  waiting.set(JSON.stringify(id), resolve);  // ids come back as copies
  window.bridge.postMessage({quilleryHelper: "get", path, id}, "*");
});
// The frame shares this page's origin but is not the bridge's opener.
window.askFromFrame = (path, id) => new Promise((resolve) => {
  waiting.set("frame-sent", resolve);
  document.getElementById("frame").contentWindow.postMessage({path, id}, location.origin);
});
</script></body></html>`;

const framePage = `<!DOCTYPE html><html><body><script>
window.addEventListener("message", (event) => {
  if (event.origin !== location.origin) return;
  parent.bridge.postMessage({quilleryHelper: "get", path: event.data.path, id: event.data.id}, "*");
  parent.postMessage("frame-sent", location.origin);
});
</script></body></html>`;

function startSite() {
  const server = http.createServer((request, response) => {
    const page = request.url === "/frame" ? framePage : openerPage;
    response.writeHead(200, {"Content-Type": "text/html; charset=utf-8"});
    response.end(page);
  });
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      resolve({server, origin: `http://127.0.0.1:${server.address().port}`});
    });
  });
}

// Runs the fixture API server; it prints "port N" and "font PATH" lines and
// stops when its standard input closes.
function startApi(origins) {
  const args = origins.flatMap((origin) => ["--allow-origin", origin]);
  const child = spawn(serverProgram, args, {stdio: ["pipe", "pipe", "inherit"]});
  const lines = readline.createInterface({input: child.stdout});
  return new Promise((resolve, reject) => {
    const found = {child, fonts: []};
    child.on("error", reject);  // not there, say: fail now rather than at the time limit
    child.on("exit", (code) => reject(new Error(`API server ended early (${code})`)));
    lines.on("line", (line) => {
      const [word, value] = [line.slice(0, line.indexOf(" ")), line.slice(line.indexOf(" ") + 1)];
      if (word === "font") found.fonts.push(value);
      if (word === "port") {
        found.origin = `http://127.0.0.1:${value}`;
        resolve(found);
      }
    });
  });
}

let allowed, foreign, api, browserHome, browser, context;
const seenByApi = [];  // every URL the browser asked the API for

before(async () => {
  assert.ok(serverProgram, "usage: node bridge_test.mjs API-SERVER-PROGRAM");
  allowed = await startSite();
  foreign = await startSite();
  api = await startApi([allowed.origin]);
  browserHome = fs.mkdtempSync(path.join(os.tmpdir(), "quillery-browser-"));
  browser = await chromium.launch({executablePath: findChromium(), args: chromiumFlags,
                                   env: browserEnvironment(browserHome)});
  context = await browser.newContext();
  // The browser's own icon request is not the page's doing.
  context.on("request", (request) => {
    const url = new URL(request.url());
    if (url.origin === api.origin && url.pathname !== "/favicon.ico") seenByApi.push(request.url());
  });
});

after(async () => {
  await browser?.close();
  if (api) {
    api.child.removeAllListeners("exit");
    api.child.stdin.end();
  }
  allowed?.server.close();
  foreign?.server.close();
  if (browserHome) fs.rmSync(browserHome, {recursive: true, force: true});
});

function bridgeURL(opener, language) {
  const fragment = new URLSearchParams({o: opener});
  if (language !== undefined) fragment.set("l", language);
  return `${api.origin}/bridge#${fragment}`;
}

// An opener page of `site` with its bridge window open and ready.
async function openBridge(site, language) {
  const opener = await context.newPage();
  await opener.goto(`${site.origin}/`);
  const [popup] = await Promise.all([
    opener.waitForEvent("popup"),
    opener.evaluate((url) => window.openBridge(url), bridgeURL(site.origin, language)),
  ]);
  await popup.waitForLoadState();
  return {opener, popup};
}

// Closes the opener and waits for the bridge to close itself (the wait is set
// up first: the bridge may go before the close call returns).
async function closeOpener(opener, popup) {
  const closed = popup.waitForEvent("close", {timeout: 30000});
  await opener.close();
  await closed;
}

async function direct(route, headers = {}) {
  const response = await fetch(api.origin + route, {headers});
  return {status: response.status, type: response.headers.get("content-type"),
          bytes: Buffer.from(await response.arrayBuffer())};
}

test("the bridge relays the API to its opener", {timeout: kTestLimit}, async () => {
  const {opener, popup} = await openBridge(allowed);
  const ready = await opener.evaluate(() => window.ready);
  const hello = JSON.parse((await direct("/v1/hello")).bytes);
  assert.equal(ready.origin, api.origin);
  assert.ok(ready.fromBridge);
  assert.deepEqual(ready.data, {quilleryHelper: "ready", version: hello.version});
  assert.equal(typeof hello.version, "string");

  const [helloReply, fontsReply] = await Promise.all([
    opener.evaluate(() => window.ask("/v1/hello", 1)),
    opener.evaluate(() => window.ask("/v1/fonts", {any: "value"})),
  ]);
  assert.equal(helloReply.data.quilleryHelper, "reply");
  assert.equal(helloReply.data.id, 1);
  assert.equal(helloReply.data.status, 200);
  assert.equal(helloReply.data.type, "application/json; charset=utf-8");
  assert.ok(helloReply.isArrayBuffer);
  assert.equal(JSON.parse(helloReply.text).app, "quillery-helper");

  assert.deepEqual(fontsReply.data.id, {any: "value"});
  assert.equal(fontsReply.data.status, 200);
  const fonts = JSON.parse(fontsReply.text);
  const ids = fonts.families.flatMap((family) => family.faces.map((face) => face.id));
  assert.equal(ids.length, api.fonts.length, "one face per fixture file");

  const id = ids[0];
  const [record, file, missing] = await Promise.all([
    opener.evaluate((route) => window.ask(route, "record"), `/v1/record/${id}`),
    opener.evaluate((route) => window.ask(route, "file"), `/v1/file/${id}`),
    opener.evaluate(() => window.ask("/v1/record/0000000000000000", "missing")),
  ]);
  assert.equal(record.data.status, 200);
  assert.equal(record.data.type, "application/octet-stream");
  assert.ok(record.isArrayBuffer);
  assert.deepEqual(Buffer.from(record.bytes), (await direct(`/v1/record/${id}`)).bytes);
  assert.deepEqual(record.bytes.slice(0, 4), [0, 1, 0, 0]);
  assert.ok(file.isArrayBuffer);
  const onDisk = api.fonts.map((font) => fs.readFileSync(font));
  assert.ok(onDisk.some((bytes) => bytes.equals(Buffer.from(file.bytes))),
            "the file's bytes are those of a fixture file");
  // An error answer of the server comes through as it is.
  assert.equal(missing.data.status, 404);
  assert.equal(missing.data.type, "application/json; charset=utf-8");
  assert.equal(missing.text, '{"error":"not_found"}');
  await closeOpener(opener, popup);
});

test("paths outside the pattern are refused by the page itself", {timeout: kTestLimit}, async () => {
  const {opener, popup} = await openBridge(allowed);
  await opener.evaluate(() => window.ready);
  const id = (await opener.evaluate(() => window.ask("/v1/fonts", "fonts")).then(
      (reply) => JSON.parse(reply.text).families[0].faces[0].id));
  const refused = [
    "/v1/fonts?fresh", `/v1/record/${id.toUpperCase()}`, 42, "/v1/ping.gif", "/bridge",
    `/v1/record/${id}/x`, `/v1/features/${id.slice(1)}`, null,
  ];
  seenByApi.length = 0;
  const replies = await Promise.all(refused.map(
      (route, i) => opener.evaluate(([route, i]) => window.ask(route, i), [route, i])));
  replies.forEach((reply, i) => {
    const what = JSON.stringify(refused[i]);
    assert.equal(reply.data.id, i, what);
    assert.equal(reply.data.status, 400, what);
    assert.equal(reply.data.type, "application/json", what);
    assert.ok(reply.isArrayBuffer, what);
    assert.equal(reply.text, '{"error":"bad_path"}', what);
  });
  assert.deepEqual(seenByApi, [], "none of them reached the server");
  await closeOpener(opener, popup);
});

test("a window that is not the opener gets no answer", {timeout: kTestLimit}, async () => {
  const {opener, popup} = await openBridge(allowed);
  await opener.evaluate(() => window.ready);
  // The frame's request leaves before the opener's; the bridge handles its
  // messages in order, so by the opener's answer any answer to the frame
  // would have come, and its fetch would have been made.
  seenByApi.length = 0;
  await opener.evaluate(() => window.askFromFrame("/v1/hello", "frame"));
  const reply = await opener.evaluate(() => window.ask("/v1/hello", "opener"));
  assert.equal(reply.data.status, 200);
  const received = await opener.evaluate(() => window.received);
  assert.deepEqual(received.filter((entry) => entry.data?.id === "frame"), []);
  assert.equal(seenByApi.filter((url) => url.endsWith("/v1/hello")).length, 1);
  await closeOpener(opener, popup);
});

test("the words follow the language, and only an allowed opener is served", {timeout: kTestLimit}, async () => {
  const cases = [
    {language: "es", line: "Pasando a Quillery las fuentes instaladas en este ordenador. Esta ventana se cierra sola.",
     title: "Asistente de Quillery"},
    {language: "fr", line: "Handing the fonts installed on this computer to Quillery. This window closes by itself.",
     title: "Quillery helper"},
    {language: undefined, line: "Handing the fonts installed on this computer to Quillery. This window closes by itself.",
     title: "Quillery helper"},
  ];
  for (const c of cases) {
    const {opener, popup} = await openBridge(allowed, c.language);
    assert.equal(await popup.textContent("#m"), c.line, c.language);
    assert.equal(await popup.textContent("#t"), c.title, c.language);
    assert.equal(await popup.title(), c.title, c.language);
    await closeOpener(opener, popup);
  }

  // A page of a foreign origin that names itself, and a window with no opener.
  const {opener, popup} = await openBridge(foreign, "es");
  assert.equal(await popup.textContent("#m"),
               "Esta ventana la abre la página Fuentes de Quillery. Sola no hace nada: puedes cerrarla.");
  assert.deepEqual(await opener.evaluate(() => window.received), []);
  await opener.close();
  await popup.close();
  const alone = await context.newPage();
  await alone.goto(bridgeURL(allowed.origin, "zh"));
  assert.equal(await alone.textContent("#m"),
               "这个窗口由 Quillery 的字体页打开，单独打开时什么也不做，可以直接关掉。");
  assert.equal(await alone.title(), "Quillery 助手");
  await alone.close();
});

test("the bridge closes itself once its opener is gone", {timeout: kTestLimit}, async () => {
  const {opener, popup} = await openBridge(allowed);
  await opener.evaluate(() => window.ready);
  const start = Date.now();
  await closeOpener(opener, popup);
  console.log(`# the bridge closed ${Date.now() - start} ms after its opener`);
});

test("an allowed page reads the API directly with CORS, a foreign one is refused", {timeout: kTestLimit}, async () => {
  const page = await context.newPage();
  await page.goto(`${allowed.origin}/`);
  // A content-type header makes the browser ask with a preflight first; a
  // header the server does not allow fails that preflight.
  const result = await page.evaluate(async (route) => {
    const read = async (headers) => {
      try {
        const response = await fetch(route, {headers, cache: "no-store"});
        return {status: response.status, families: (await response.json()).families.length};
      } catch (failed) {
        return {failed: String(failed)};
      }
    };
    return {plain: await read({}), preflight: await read({"Content-Type": "application/json"}),
            refusedHeader: await read({"X-Quillery-Test": "1"})};
  }, `${api.origin}/v1/fonts`);
  assert.equal(result.plain.status, 200);
  assert.equal(result.plain.families, 1);
  assert.equal(result.preflight.status, 200);
  assert.ok(result.refusedHeader.failed, "a header outside the allowed ones fails the preflight");

  const other = await context.newPage();
  await other.goto(`${foreign.origin}/`);
  const refused = await other.evaluate(async (route) => {
    try {
      await fetch(route);
      return "read";
    } catch (failed) {
      return "refused";
    }
  }, `${api.origin}/v1/fonts`);
  assert.equal(refused, "refused");
  const asForeign = await direct("/v1/fonts", {Origin: foreign.origin});
  assert.equal(asForeign.status, 403);
  assert.equal(asForeign.bytes.toString(), '{"error":"origin_not_allowed"}');
  await page.close();
  await other.close();
});
