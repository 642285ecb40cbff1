#include "app/site_lists.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/constants.h"
#include "base/http_get.h"

namespace quillery::app {

namespace {

using Json = nlohmann::json;

// Reads the lists straight from the parser's events: nothing but the lists
// is kept, so a hostile body costs no more memory than its names, and
// members the program does not know are stepped over at any depth.
class ListsReader final : public nlohmann::json_sax<Json> {
 public:
  // After a successful parse: the lists read.
  fonts::OSLists take() { return std::move(lists_); }

  bool null() override { return scalar(Value::kNull); }
  bool boolean(bool) override { return scalar(Value::kOther); }
  bool number_integer(number_integer_t) override { return scalar(Value::kOther); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Value::kOther); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Value::kOther); }
  bool binary(binary_t&) override { return scalar(Value::kOther); }

  bool string(string_t& text) override {
    if (skipping_ > 0) return true;
    const Slot slot = slotOfNext();
    if (slot == Slot::kIgnored) return true;
    if (slot != Slot::kName) return false;
    listOpen().push_back(std::move(text));
    return true;
  }

  bool start_object(std::size_t) override {
    if (skipping_ > 0) return ++skipping_, true;
    switch (slotOfNext()) {
      case Slot::kTop:
        open_.push_back(Container::kRoot);
        return true;
      case Slot::kWindows:
        lists_.Windows.emplace();
        open_.push_back(Container::kWindows);
        return true;
      case Slot::kIgnored:
        skipping_ = 1;
        return true;
      default:
        return false;
    }
  }

  bool start_array(std::size_t) override {
    if (skipping_ > 0) return ++skipping_, true;
    switch (slotOfNext()) {
      case Slot::kSystem:
        lists_.Windows->System.clear();  // a repeated member: the last one counts
        open_.push_back(Container::kSystem);
        return true;
      case Slot::kOptional:
        lists_.Windows->Optional.clear();
        open_.push_back(Container::kOptional);
        return true;
      case Slot::kIgnored:
        skipping_ = 1;
        return true;
      default:
        return false;
    }
  }

  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    if (open_.back() == Container::kRoot) {
      member_ = name == "windows" ? Slot::kWindows : Slot::kIgnored;
    } else {
      member_ = name == "system" ? Slot::kSystem : name == "optional" ? Slot::kOptional : Slot::kIgnored;
    }
    return true;
  }

  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  enum class Container { kRoot, kWindows, kSystem, kOptional };
  // What the next value fills.
  enum class Slot { kTop, kWindows, kSystem, kOptional, kName, kIgnored };
  enum class Value { kNull, kOther };

  Slot slotOfNext() const {
    if (open_.empty()) return Slot::kTop;
    switch (open_.back()) {
      case Container::kRoot:
      case Container::kWindows:
        return member_;
      default:
        return Slot::kName;
    }
  }

  std::vector<std::string>& listOpen() {
    return open_.back() == Container::kSystem ? lists_.Windows->System : lists_.Windows->Optional;
  }

  // null stands for "none" wherever the lists allow a record or a list.
  bool scalar(Value value) {
    if (skipping_ > 0) return true;
    const Slot slot = slotOfNext();
    if (slot == Slot::kIgnored) return true;
    if (value != Value::kNull || slot == Slot::kName) return false;
    if (slot == Slot::kWindows) lists_.Windows.reset();
    if (slot == Slot::kSystem) lists_.Windows->System.clear();
    if (slot == Slot::kOptional) lists_.Windows->Optional.clear();
    return true;
  }

  bool close() {
    if (skipping_ > 0) return --skipping_, true;
    open_.pop_back();
    return true;
  }

  fonts::OSLists lists_;
  std::vector<Container> open_;
  Slot member_ = Slot::kIgnored;
  int skipping_ = 0;  // depth inside a member that is stepped over
};

}  // namespace

std::optional<fonts::OSLists> listsOf(std::string_view body) {
  ListsReader reader;
  // Not strict: the first value counts, whatever follows it.
  const bool read = Json::sax_parse(body.begin(), body.end(), &reader, Json::input_format_t::json,
                                    /*strict=*/false);
  if (!read) return std::nullopt;
  return reader.take();
}

std::optional<fonts::OSLists> siteLists(const std::string& site, std::chrono::milliseconds limit) {
  // A site may move its file (to a CDN, or from http to https): up to ten
  // hops, never to another protocol than http or https, never from https
  // down to http.
  HttpGetOptions options;
  options.limit = limit;
  options.bodyCap = kSiteListsBodyLimit;
  options.userAgent = "Quillery Helper/" + std::string(kVersion);
  options.redirects = kMaxRedirects;
  const std::optional<HttpGot> got = httpGet(site + "/os-fonts.json", options);
  // A body stopped at the cap still has its first 4 MiB to decode.
  if (!got || got->status != 200) return std::nullopt;
  return listsOf(got->body);
}

}  // namespace quillery::app
