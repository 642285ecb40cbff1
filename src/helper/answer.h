// An answer as ServeHTTP gives it and the connection writes it: the message
// with its head and body, and the file that holds the body when it is one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/span_body.hpp>

namespace quillery::helper {

// A body that lies in a file: `length` bytes at `offset` of descriptor `fd`.
// A sealed file (nothing can write or shrink it) is sent by reference to its
// pages; any other through a copy, so that a change to the file after the
// send cannot alter the bytes on their way.
struct FileBody {
  int fd = -1;
  std::int64_t offset = 0;
  std::uint64_t length = 0;
  bool sealed = false;
  // For a file that can change (a font file): whether it is still as it was
  // when the answer began. The writer asks after reading the last piece and
  // before sending it; a file that changed ends the answer short, so that a
  // client never takes a mix of old and new bytes for a whole answer.
  std::function<bool()> unchanged;
  // Told how many bytes of the body have gone to the socket after each piece
  // (a seam for tests, which change the file there).
  std::function<void(std::uint64_t sent)> sent;
};

// An answer before it is written: the body's bytes stay owned by `owner`
// (the cached catalogue is shared, never copied). With a file, the file holds
// the body: plain connections send it from the file, TLS connections from
// the span when it holds the same bytes (the sealed catalogue), else from the
// file in bounded chunks (a font file, which is never read into memory).
struct Answer {
  boost::beast::http::response<boost::beast::http::span_body<const char>> message;
  std::shared_ptr<const void> owner;
  FileBody file;
};

}  // namespace quillery::helper
