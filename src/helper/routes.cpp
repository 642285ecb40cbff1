// ServeHTTP: the checks every request passes in order (host, origin, method,
// the unguarded resources, the access gate, CORS), then the routes.
#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/json.h"
#include "base/text.h"
#include "helper/bridge.h"
#include "helper/helper.h"
#include "helper/request_head.h"
#include "helper/runtime.h"

namespace quillery::helper {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// The largest face record handed out; one of exactly this size still is.
constexpr std::size_t kMaxRecord = 4 * 1024 * 1024;
constexpr std::size_t kIDLength = 16;

// A 1 x 1 transparent GIF: the image a page of any site may load to learn
// whether the API answers.
const std::string& pixelGIF() {
  static const std::string pixel = [] {
    static constexpr std::string_view kBase64 = "R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7";
    std::string bytes(kBase64.size() / 4 * 3, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                    reinterpret_cast<const unsigned char*>(kBase64.data()), static_cast<int>(kBase64.size()));
    return bytes;  // no padding in the text, so every decoded byte counts
  }();
  return pixel;
}

constexpr std::string_view kJSON = "application/json; charset=utf-8";
constexpr std::string_view kBytes = "application/octet-stream";

void setBody(Answer& answer, std::shared_ptr<const std::string> bytes) {
  answer.message.body() = {bytes->data(), bytes->size()};
  answer.owner = std::move(bytes);
}

void setBody(Answer& answer, std::string bytes) {
  setBody(answer, std::make_shared<const std::string>(std::move(bytes)));
}

void setBody(Answer& answer, std::vector<std::uint8_t> bytes) {
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  answer.message.body() = {reinterpret_cast<const char*>(owned->data()), owned->size()};
  answer.owner = std::move(owned);
}

void json(Answer& answer, http::status status, std::string body) {
  answer.message.result(status);
  answer.message.set(http::field::content_type, kJSON);
  setBody(answer, std::move(body));
}

void error(Answer& answer, http::status status, std::string_view code) {
  JsonWriter out;
  out.beginObject();
  out.key("error");
  out.string(code);
  out.endObject();
  json(answer, status, out.take());
}

void cors(Answer& answer, const Request& request, bool allowed) {
  answer.message.set(http::field::vary, "Origin");
  if (allowed) {
    answer.message.set(http::field::access_control_allow_origin, *request.origin);
    answer.message.set("Access-Control-Allow-Private-Network", "true");
  }
}

bool hostMatches(std::string_view host, int port) {
  const std::string digits = std::to_string(port);
  for (const std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (host.size() == name.size() + 1 + digits.size() && host.starts_with(name) && host[name.size()] == ':' &&
        host.ends_with(digits)) {
      return true;
    }
  }
  return false;
}

bool isID(std::string_view id) {
  return id.size() == kIDLength &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string nonce() {
  std::array<unsigned char, 16> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) throw std::runtime_error("no random bytes");
  std::string text(24 + 1, '\0');  // EVP_EncodeBlock adds a NUL
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), random.data(), static_cast<int>(random.size()));
  text.pop_back();
  return text;
}

// What a per-face read found, carried back from the blocking threads.
struct FaceRead {
  http::status status = http::status::ok;
  std::string_view code;  // set with an error status
  std::optional<std::vector<std::string>> features;
  std::vector<std::uint8_t> bytes;  // a record
  std::optional<fonts::FaceFile> file;

  void fail(http::status failed, std::string_view failure) {
    status = failed;
    code = failure;
  }
};

// Whether the face's path still leads to the file the scan read; a path now
// bound to another file counts as gone. The reads check again on the
// descriptor they open.
bool stillThere(const fonts::Face& face) {
  struct stat status{};
  if (::stat(face.Path.c_str(), &status) != 0) return false;
  return fonts::FileID{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)} ==
         face.File;
}

}  // namespace

asio::awaitable<Answer> Helper::ServeHTTP(const Request& request) {
  Answer answer;
  answer.message.set(http::field::cache_control, "no-store");
  answer.message.set("X-Content-Type-Options", "nosniff");

  // Only an ASCII host can match, so ASCII lower-casing is all it takes.
  auto lowered = [](std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return asciiLower(c); });
    return text;
  };
  // A target that names its host is judged by that name, as HTTP/1.1 asks
  // of a server; a Host beside it that names another leaves the request
  // without one host it is for, and it is answered as misdirected too.
  const std::string host = lowered(request.authority.value_or(request.host.value_or("")));
  const bool twoHosts = request.authority && request.host && lowered(*request.host) != host;
  if (twoHosts || !hostMatches(host, request.localPort)) {
    error(answer, http::status::misdirected_request, "wrong_host");
    co_return answer;
  }
  const bool isAllowed = request.origin && allowed(*request.origin);

  if (request.method == "OPTIONS") {
    if (!isAllowed) {
      error(answer, http::status::forbidden, "origin_not_allowed");
      co_return answer;
    }
    cors(answer, request, true);
    answer.message.set(http::field::access_control_allow_methods, "GET, HEAD");
    answer.message.set(http::field::access_control_allow_headers, "content-type");
    answer.message.set(http::field::access_control_max_age, "600");
    answer.message.result(http::status::no_content);
    co_return answer;
  }
  if (request.method != "GET" && request.method != "HEAD") {
    cors(answer, request, isAllowed);
    error(answer, http::status::method_not_allowed, "method_not_allowed");
    co_return answer;
  }

  if (request.path == "/bridge") {
    // Built on a copy of the headers, as a route is below: a nonce that
    // cannot be drawn answers 500 "failed" without the page's headers.
    Answer page;
    page.message.base() = answer.message.base();
    bool failed = false;
    try {
      const std::string drawn = nonce();
      page.message.set(http::field::content_type, "text/html; charset=utf-8");
      page.message.set("Content-Security-Policy",
                       "default-src 'none'; script-src 'nonce-" + drawn + "'; style-src 'nonce-" + drawn +
                           "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
      page.message.set("Referrer-Policy", "no-referrer");
      setBody(page, bridgePage(origins_, opts_.Version, drawn));
    } catch (...) {
      failed = true;
    }
    if (!failed) co_return page;
    error(answer, http::status::internal_server_error, "failed");
    co_return answer;
  }
  if (request.path == "/v1/ping.gif") {
    answer.message.set(http::field::content_type, "image/gif");
    answer.message.set("Cross-Origin-Resource-Policy", "cross-origin");
    static const auto pixel = std::make_shared<const std::string>(pixelGIF());
    setBody(answer, pixel);
    co_return answer;
  }

  const bool sameOrigin = request.origin && *request.origin == (request.tls ? "https://" : "http://") + host;
  const bool noCrossFetch = !request.origin && request.secFetchSite != "cross-site" && request.secFetchSite != "same-site";
  if (!isAllowed && !sameOrigin && !noCrossFetch) {
    error(answer, http::status::forbidden, "origin_not_allowed");
    co_return answer;
  }
  cors(answer, request, isAllowed);

  // The route builds on a copy of the headers so far: a failure answers
  // with them and nothing of what the route added.
  Answer routed;
  routed.message.base() = answer.message.base();
  bool failed = false;
  try {
    co_await route(request, routed);
  } catch (...) {
    failed = true;
  }
  if (!failed) co_return routed;
  error(answer, http::status::internal_server_error, "failed");
  co_return answer;
}

asio::awaitable<void> Helper::route(const Request& request, Answer& answer) {
  if (request.path == "/v1/fonts") {
    const StatePtr state = co_await readAsync(hasParameter(request.query, "fresh"));
    if (!state) {
      error(answer, http::status::internal_server_error, "failed");  // no whole scan yet
      co_return;
    }
    opts_.Log("list", LogValue{state->families});
    answer.message.set(http::field::content_type, kJSON);
    const std::string_view bytes = state->fontsAnswer->view();
    answer.message.body() = {bytes.data(), bytes.size()};
    if (state->fontsAnswer->fd() >= 0) answer.file = {state->fontsAnswer->fd(), 0, bytes.size(), true, {}, {}};
    // The bytes alone: a slow reader keeps what it is sent, never the scan's
    // records and identifiers, which go with the next scan.
    answer.owner = state->fontsAnswer;
    co_return;
  }
  if (request.path == "/v1/hello") {
    const StatePtr state = last();
    JsonWriter out;
    out.beginObject();
    out.key("app");
    out.string("quillery-helper");
    out.key("background");
    out.boolean(opts_.Background);
    if (!opts_.Kind.empty()) {
      out.key("kind");
      out.string(opts_.Kind);
    }
    out.key("os");
    if (state) {
      out.string(state->os);
    } else {
      out.null();
    }
    out.key("version");
    out.string(opts_.Version);
    out.endObject();
    json(answer, http::status::ok, out.take());
    co_return;
  }

  // "/v1/" kind "/" identifier, the identifier without a further slash.
  constexpr std::string_view kPrefix = "/v1/";
  std::string_view rest = request.path;
  if (rest.starts_with(kPrefix)) {
    rest.remove_prefix(kPrefix.size());
    const std::size_t slash = rest.find('/');
    if (slash != std::string_view::npos) {
      const std::string_view kind = rest.substr(0, slash);
      const std::string_view id = rest.substr(slash + 1);
      if ((kind == "record" || kind == "file" || kind == "features") && !id.empty() &&
          id.find('/') == std::string_view::npos) {
        co_await faceRoute(answer, kind, id);
        co_return;
      }
    }
  }
  error(answer, http::status::not_found, "not_found");
  co_return;
}

asio::awaitable<void> Helper::faceRoute(Answer& answer, std::string_view kind, std::string_view id) {
  if (!isID(id)) {
    error(answer, http::status::not_found, "not_found");
    co_return;
  }
  StatePtr state = last();
  if (!state) state = co_await readAsync(false);
  if (!state) {
    error(answer, http::status::internal_server_error, "failed");  // no whole scan yet
    co_return;
  }
  const auto found = state->byID->find(std::string(id));
  if (found == state->byID->end()) {
    error(answer, http::status::not_found, "not_found");
    co_return;
  }
  const fonts::FaceRef face = found->second;
  state.reset();  // the read needs the face alone; a rescan meanwhile lets the rest go

  // A font file's descriptor counts against the connection cap for as long
  // as its answer is under way: its place is taken before the open, and
  // given back when the answer has gone out or on any way out before.
  struct FilePlace {
    Runtime* runtime = nullptr;
    ~FilePlace() {
      if (runtime != nullptr) runtime->fileClosed();
    }
  } place;
  if (kind == "file") {
    if (!co_await filePlace()) {
      error(answer, http::status::unprocessable_entity, "unreadable");  // as an open without a descriptor
      co_return;
    }
    place.runtime = runtime_.get();
  }

  // The file system and the font file are read on the blocking threads.
  const FaceReads& reads = opts_.reads;
  // A named function object: GCC 12 may destroy a temporary of a co_await
  // expression twice, which would release the captured face twice.
  auto work = [face, kind, &reads]() -> asio::awaitable<FaceRead> {
        FaceRead out;
        if (!stillThere(*face)) {
          out.fail(http::status::not_found, "not_found");
        } else if (kind == "features") {
          out.features = reads.features(*face);
          if (!out.features) out.fail(http::status::unprocessable_entity, "unreadable");
        } else if (kind == "record") {
          std::optional<std::vector<std::uint8_t>> record = reads.record(*face);
          if (!record) {
            out.fail(http::status::unprocessable_entity, "no_record");
          } else if (record->size() > kMaxRecord) {
            out.fail(http::status::unprocessable_entity, "too_large");
          } else {
            out.bytes = std::move(*record);
          }
        } else {
          out.file = reads.file(*face);
          if (!out.file) out.fail(http::status::unprocessable_entity, "unreadable");
        }
        co_return out;
      };
  FaceRead read = co_await asio::co_spawn(runtime_->blocking(), std::move(work), asio::use_awaitable);

  if (read.status != http::status::ok) {
    error(answer, read.status, read.code);
    co_return;
  }
  if (kind == "features") {
    JsonWriter out;
    out.beginObject();
    out.key("features");
    out.beginArray();
    for (const std::string& tag : *read.features) out.string(tag);
    out.endArray();
    out.endObject();
    json(answer, http::status::ok, out.take());
    co_return;
  }
  opts_.Log(kind, LogValue{face});
  answer.message.set(http::field::content_type, kBytes);
  if (kind == "record") {
    setBody(answer, std::move(read.bytes));
    co_return;
  }
  // Sent from the open file; the answer owns it, and its place, until it has
  // gone out.
  place.runtime = nullptr;
  std::shared_ptr<const fonts::FaceFile> file(new fonts::FaceFile(std::move(*read.file)),
                                              [runtime = runtime_.get()](const fonts::FaceFile* open) {
                                                delete open;
                                                runtime->fileClosed();
                                              });
  const fonts::FaceFile* opened = file.get();
  answer.file = {opened->file.fd(), opened->offset, static_cast<std::uint64_t>(opened->length), false,
                 [opened] { return opened->file.unchanged(); }, opts_.filePieceSent};
  answer.owner = std::move(file);
  co_return;
}

asio::awaitable<bool> Helper::filePlace() {
  if (runtime_->takeFilePlace()) co_return true;
  // Waiting, it keeps the accept loops from taking the places that come
  // (a connection that ends, one asked to make room); it looks again after
  // pauses that double up to kLongest.
  constexpr std::chrono::milliseconds kLongest{16};
  runtime_->fileWaiting(true);
  struct Done {
    Runtime& runtime;
    ~Done() { runtime.fileWaiting(false); }
  } done{*runtime_};
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const SteadyClock::time_point end = SteadyClock::now() + opts_.limits.fileWait;
  std::chrono::milliseconds pause{1};
  while (true) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= end) co_return false;
    {
      Runtime::Open& open = runtime_->open();
      std::lock_guard lock(open.mu);
      if (open.evictions == 0) runtime_->evictOne(opts_.now() - Runtime::kSilentGrace, true);
    }
    timer.expires_at(std::min(end, now + pause));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (runtime_->takeFilePlace()) co_return true;
    pause = std::min(pause * 2, kLongest);
  }
}

}  // namespace quillery::helper
