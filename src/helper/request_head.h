// The decoding of request targets, and the head of one request as the
// server reads it: a Beast parser that keeps only what ServeHTTP looks at and
// drops any body as it arrives, so that neither a long header line nor a
// long body costs memory (Beast's own message type refuses field values
// over 64 KiB; heads may reach 1 MiB).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "helper/request.h"

namespace quillery::helper {

// `text` with its %XX escapes decoded (and "+" as a blank in a query);
// nothing when an escape is malformed.
std::optional<std::string> percentDecoded(std::string_view text, bool plusIsSpace);
// Whether the raw query names the parameter `name`, with any value or none.
bool hasParameter(std::string_view query, std::string_view name);

class RequestHead : public boost::beast::http::basic_parser<true> {
 public:
  boost::beast::http::verb method() const { return method_; }
  unsigned version() const { return version_; }

  // The request for ServeHTTP; nothing when the head breaks HTTP/1.1 in a way
  // the server answers 400 itself (a target that is not a path or has a
  // broken escape, two Host fields, or none in HTTP/1.1).
  std::optional<Request> request(bool tls, int localPort) const;

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field name, string_view nameText, string_view value, error_code&) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  std::string methodText_;
  std::string target_;
  unsigned version_ = 11;
  int hosts_ = 0;
  std::optional<std::string> host_;
  std::optional<std::string> origin_;
  std::optional<std::string> secFetchSite_;
};

}  // namespace quillery::helper
