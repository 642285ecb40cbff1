// What the lister and the program say to each other. The program asks with
// one byte, kAsk; the lister answers with frames, each a kind byte, a length
// as four bytes (least significant first) and that many bytes:
//   kFolder  a folder fontconfig is configured with, sent once its
//            configuration is read, before the list
//   kFile    a file of the list (fontconfig's order; repeats possible)
//   kStamp   after the files, the stamp of a file or folder the list was
//            made from (fontconfig_stamps.h); sent, all of them, only when
//            every one was older than the load, and then the list holds
//            while they do
//   kEnd     the list above is whole
//   kFailed  fontconfig could not load; the bytes say why
// Names are bytes, a line break or any other, exactly as fontconfig has them.
// The program keeps its last list in the same frames (fontconfig_memory.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillery::fonts::wire {

inline constexpr char kAsk = 'L';
inline constexpr char kFolder = 'D';
inline constexpr char kFile = 'F';
inline constexpr char kEnd = 'E';
inline constexpr char kStamp = 'T';
inline constexpr char kFailed = 'X';

// Longer frames are not the lister's: paths are at most a few kilobytes.
inline constexpr std::uint32_t kMaxFrame = 1 << 16;

inline void put(std::string& out, char kind, std::string_view bytes) {
  const auto size = static_cast<std::uint32_t>(bytes.size());
  out.push_back(kind);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((size >> shift) & 0xFF));
  out.append(bytes);
}

// Frames cut out of the answer as it comes, a piece at a time.
class Reader {
 public:
  struct Frame {
    char kind;
    std::string_view bytes;  // valid until the next call
  };

  void add(std::string_view piece) { buffer_.append(piece); }

  // The next whole frame, if one has come; false also when the stream is
  // bad (a frame too long), which bad() then tells.
  bool next(Frame& frame) {
    if (bad_) return false;
    if (used_ > 0 && used_ == buffer_.size()) {
      buffer_.clear();
      used_ = 0;
    }
    const std::string_view rest = std::string_view(buffer_).substr(used_);
    if (rest.size() < 5) return compact();
    std::uint32_t size = 0;
    for (int i = 0; i < 4; ++i) size |= std::uint32_t{static_cast<unsigned char>(rest[1 + i])} << (8 * i);
    if (size > kMaxFrame) {
      bad_ = true;
      return false;
    }
    if (rest.size() - 5 < size) return compact();
    frame = {rest[0], rest.substr(5, size)};
    used_ += 5 + size;
    return true;
  }

  bool bad() const { return bad_; }
  bool empty() const { return used_ == buffer_.size(); }

 private:
  // Drops what has been read, so the buffer holds at most one frame and a piece.
  bool compact() {
    buffer_.erase(0, used_);
    used_ = 0;
    return false;
  }

  std::string buffer_;
  std::size_t used_ = 0;
  bool bad_ = false;
};

}  // namespace quillery::fonts::wire
