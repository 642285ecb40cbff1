// The answer writer: an Answer's head and body on either transport, and the
// fixed raw answers to request heads that cannot be read.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include "helper/answer.h"

namespace quillery::helper {

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 15\r\n\r\n400 Bad Request";
constexpr std::string_view kHeadTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\nContent-Length: 35\r\n\r\n431 Request Header Fields Too Large";

// The raw answer to a request head that cannot be read, or nothing when the
// connection just ended, timed out or was closed.
std::optional<std::string_view> rawAnswerTo(const boost::beast::error_code& ec);

// The one answer writer: Content-Length on all but 204, no body for HEAD.
// False when it could not be written whole (the connection then ends).
// `tookSome` is called each time the client has taken more of the answer
// (the writing's time limit starts again from there).
template <class Stream>
boost::asio::awaitable<bool> writeAnswer(Stream& stream, Answer& answer, bool head, bool keepAlive, unsigned version,
                                         const std::function<void()>& tookSome);

}  // namespace quillery::helper
