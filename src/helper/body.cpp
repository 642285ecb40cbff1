#include "helper/body.h"

#include <openssl/evp.h>

#include <array>
#include <charconv>

namespace quillery::helper {

namespace {

constexpr std::size_t kIDBytes = 8;  // 16 hex digits

// Fetched once: EVP_sha256() makes OpenSSL 3 look the algorithm up again on
// every digest, which costs more than hashing a path. The fetched method is
// shared by all threads and lives as long as the process.
const EVP_MD* sha256() {
  static const EVP_MD* const method = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return method;
}

// The family speaks for its maker through the first face that says something
// about it; families often mix faces whose OS/2 vendor and name ID 8 were
// filled in with faces that left both blank.
const fonts::Maker& makerOf(const fonts::Family& family) {
  for (const fonts::FaceRef& face : family.Faces) {
    if (!face->Maker.Code.empty() || !face->Maker.Manufacturer.empty()) return face->Maker;
  }
  static const fonts::Maker kNone;
  return family.Faces.empty() ? kNone : family.Faces.front()->Maker;
}

void writeOptional(JsonWriter& out, const std::optional<std::string>& text) {
  if (text) {
    out.string(*text);
  } else {
    out.null();
  }
}

// An empty text as null.
void writeNullable(JsonWriter& out, const std::string& text) {
  if (text.empty()) {
    out.null();
  } else {
    out.string(text);
  }
}

void writeMaker(JsonWriter& out, const fonts::Maker& maker) {
  out.beginObject();
  out.key("code");
  out.string(maker.Code);
  out.key("manufacturer");
  out.string(maker.Manufacturer);
  out.key("url");
  out.string(maker.URL);
  out.key("words");
  out.string(maker.Words);
  out.endObject();
}

// `familyName` stands in for a face's own family name when that is empty.
void writeFace(JsonWriter& out, const faceJSON& shown, const std::string& familyName) {
  const fonts::Face& face = *shown.Face;
  out.beginObject();
  out.key("id");
  out.string(shown.ID);
  out.key("family");
  out.string(face.Family.empty() ? familyName : face.Family);
  out.key("style");
  out.string(face.Style);
  out.key("fullName");
  out.string(face.FullName);
  out.key("postscriptName");
  out.string(face.PostscriptName);
  out.key("weight");
  out.number(face.Weight);
  out.key("italic");
  out.boolean(face.Italic);
  out.key("variable");
  out.boolean(face.Variable);
  out.key("index");
  if (face.Index >= 0) {
    out.number(face.Index);
  } else {
    out.null();
  }
  out.key("format");
  out.string(face.Kind);
  out.key("origin");
  writeNullable(out, face.Origin);
  out.key("source");
  writeNullable(out, face.Source);
  out.endObject();
}

void writeFamily(JsonWriter& out, const familyJSON& family) {
  out.beginObject();
  out.key("name");
  out.string(family.Name);
  out.key("origin");
  writeOptional(out, family.Origin);
  out.key("sources");
  out.beginArray();
  for (const std::string& source : family.Sources) out.string(source);
  out.endArray();
  out.key("maker");
  writeMaker(out, family.Maker);
  out.key("faces");
  out.beginArray();
  for (const faceJSON& face : family.Faces) writeFace(out, face, family.Name);
  out.endArray();
  out.endObject();
}

// Roughly the size of the written body, so that the text grows once rather
// than being copied at every doubling: the texts plus each face's keys and
// punctuation (and its lines' indentation, indented).
std::size_t sizeHint(const Body& body, JsonWriter::Style style) {
  const std::size_t perFace = style == JsonWriter::Style::kIndented ? 360 : 200;
  std::size_t size = 256;
  for (const familyJSON& family : body.Families) {
    size += 2 * perFace + family.Name.size() + family.Maker.Words.size();
    for (const faceJSON& shown : family.Faces) {
      const fonts::Face& face = *shown.Face;
      size += perFace + face.Family.size() + face.Style.size() + face.FullName.size() + face.PostscriptName.size();
    }
  }
  return size;
}

}  // namespace

void PrepareFaceIDs() { (void)sha256(); }

std::string FaceID(const fonts::Face& face) {
  // One digest context per thread, reset by every init: a fresh context per
  // face costs an allocation and more set-up than hashing the short text.
  struct Context {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(ctx); }
  };
  thread_local const Context context;

  // The text is the path, "#" and the index (nothing for a single face),
  // hashed piece by piece rather than put together first.
  char index[24];
  char* indexEnd = index;
  if (face.Index >= 0) indexEnd = std::to_chars(index, index + sizeof index, face.Index).ptr;

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // SHA-256 of a short text in memory cannot fail short of a broken
  // OpenSSL (or a context that could not be allocated); the zero digest it
  // would leave still gives a well-formed id.
  EVP_MD_CTX* ctx = context.ctx;
  if (ctx != nullptr && EVP_DigestInit_ex2(ctx, sha256(), nullptr) == 1 &&
      EVP_DigestUpdate(ctx, face.Path.data(), face.Path.size()) == 1 && EVP_DigestUpdate(ctx, "#", 1) == 1 &&
      EVP_DigestUpdate(ctx, index, static_cast<std::size_t>(indexEnd - index)) == 1) {
    if (EVP_DigestFinal_ex(ctx, digest.data(), &size) != 1) digest.fill(0);
  }

  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(2 * kIDBytes, '0');
  for (std::size_t i = 0; i < kIDBytes; ++i) {
    id[2 * i] = kHex[digest[i] >> 4];
    id[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return id;
}

std::optional<std::string> nullable(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

Listing ListOf(const fonts::Result& result) {
  Listing listing;
  Body& body = listing.body;
  body.OS = result.OS;
  body.ReadFrom = result.How;
  body.Skipped = static_cast<std::int64_t>(result.Skipped.size());
  body.Hidden = {result.Hidden.Families, result.Hidden.Fonts};

  std::size_t faces = 0;
  for (const fonts::Family& family : result.Families) faces += family.Faces.size();
  listing.faces.reserve(faces);
  body.Families.reserve(result.Families.size());

  for (const fonts::Family& family : result.Families) {
    familyJSON& out = body.Families.emplace_back();
    out.Name = family.Name;
    out.Origin = nullable(family.Origin);
    out.Sources = family.Sources;
    out.Maker = makerOf(family);
    out.Faces.reserve(family.Faces.size());
    for (const fonts::FaceRef& face : family.Faces) {
      std::string id = FaceID(*face);
      listing.faces.insert_or_assign(id, face);
      out.Faces.push_back(faceJSON{std::move(id), face});
    }
  }
  return listing;
}

bool sameListing(const fonts::Result& a, const fonts::Result& b) {
  if (a.OS != b.OS || a.How != b.How || a.Skipped.size() != b.Skipped.size() || a.Hidden != b.Hidden ||
      a.Families.size() != b.Families.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.Families.size(); ++i) {
    const fonts::Family& fa = a.Families[i];
    const fonts::Family& fb = b.Families[i];
    // The faces' own records hold everything else ListOf reads of them.
    if (fa.Name != fb.Name || fa.Origin != fb.Origin || fa.Sources != fb.Sources || fa.Faces != fb.Faces) return false;
  }
  return true;
}

namespace {

// The body's members; `written` is called after each family, so that a
// caller writing in pieces can send on what is there.
template <class AfterFamily>
void writeMembers(JsonWriter& out, const Body& body, AfterFamily written) {
  out.key("os");
  out.string(body.OS);
  out.key("read_from");
  out.string(body.ReadFrom);
  out.key("families");
  out.beginArray();
  for (const familyJSON& family : body.Families) {
    writeFamily(out, family);
    if (!written()) return;
  }
  out.endArray();
  out.key("skipped");
  out.number(body.Skipped);
  out.key("hidden");
  out.beginObject();
  out.key("families");
  out.number(body.Hidden.Families);
  out.key("fonts");
  out.number(body.Hidden.Fonts);
  out.endObject();
}

}  // namespace

void writeBodyMembers(JsonWriter& out, const Body& body) {
  writeMembers(out, body, [] { return true; });
}

std::string writeBody(const Body& body, JsonWriter::Style style) {
  JsonWriter out(style);
  out.reserve(sizeHint(body, style));
  out.beginObject();
  writeBodyMembers(out, body);
  out.endObject();
  return out.take();
}

bool writeBody(const Body& body, JsonWriter::Style style, const std::function<bool(std::string_view)>& sink) {
  // Large enough that the pieces cost few writes, small enough to stay in cache.
  constexpr std::size_t kPiece = 64 * 1024;
  JsonWriter out(style);
  out.reserve(2 * kPiece);
  bool sent = true;
  auto send = [&] {
    sent = sink(out.text());
    out.clearText();
    return sent;
  };
  out.beginObject();
  writeMembers(out, body, [&] { return out.text().size() < kPiece || send(); });
  if (!sent) return false;
  out.endObject();
  return send();
}

}  // namespace quillery::helper
