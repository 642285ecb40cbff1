/*
 * Takes the status of paths, checks kept stamps against the file system and turns stamps into
 * bytes and back. Stamp::of does the looking, for new stamps and for stillHold's comparison alike.
 * encodeStamp and decodeStamp touch only memory and share one layout, so a change to either needs
 * the same change in the other.
 */
#include "fonts/fontconfig_stamps.h"

#include <array>

namespace quillery::fonts {
namespace {

constexpr std::size_t kNumbers = 5;
// The path starts at byte 41, after the presence byte and 40 bytes of numbers.
constexpr std::size_t kHead = 1 + 8 * kNumbers;

// This order is the byte format: decodeStamp fills FileStamp by the same positions.
std::array<std::uint64_t, kNumbers> numbersOf(const FileStamp& file) {
  return {file.device, file.inode, static_cast<std::uint64_t>(file.size), static_cast<std::uint64_t>(file.modified),
          static_cast<std::uint64_t>(file.changed)};
}

}  // namespace

Stamp Stamp::of(std::string path) {
  Stamp stamp;
  stamp.path = std::move(path);
  // Reads stamp.path because `path` has been moved from.
  stamp.present = fileStamp(stamp.path, stamp.file);
  return stamp;
}

bool Stamp::settledAt(std::int64_t moment) const {
  return !present || (file.modified <= moment - kStampSlack && file.changed <= moment - kStampSlack);
}

// Stops at the first difference; an empty list holds.
bool stillHold(const std::vector<Stamp>& stamps) {
  for (const Stamp& stamp : stamps) {
    if (!(Stamp::of(stamp.path) == stamp)) return false;
  }
  return true;
}

std::string encodeStamp(const Stamp& stamp) {
  std::string out;
  out.reserve(kHead + stamp.path.size());
  out.push_back(stamp.present ? '\1' : '\0');
  // An absent file's numbers are all zero, so that two absent stamps of one
  // path are equal however they were taken.
  const auto numbers = numbersOf(stamp.present ? stamp.file : FileStamp{});
  for (const std::uint64_t number : numbers) {
    // The number 258 goes out as 2, 1 and six zero bytes.
    for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((number >> shift) & 0xFF));
  }
  out.append(stamp.path);
  return out;
}

std::optional<Stamp> decodeStamp(std::string_view bytes) {
  // A head alone, 41 bytes, is refused, so a decoded path is never empty.
  if (bytes.size() <= kHead || (bytes[0] != '\0' && bytes[0] != '\1')) return std::nullopt;
  std::array<std::uint64_t, kNumbers> numbers{};
  for (std::size_t i = 0; i < kNumbers; ++i) {
    for (std::size_t b = 0; b < 8; ++b) {
      numbers[i] |= std::uint64_t{static_cast<unsigned char>(bytes[1 + 8 * i + b])} << (8 * b);
    }
  }
  Stamp stamp;
  stamp.present = bytes[0] == '\1';
  if (stamp.present) {
    stamp.file = {numbers[0], numbers[1], static_cast<std::int64_t>(numbers[2]), static_cast<std::int64_t>(numbers[3]),
                  static_cast<std::int64_t>(numbers[4])};
  } else if (numbers != std::array<std::uint64_t, kNumbers>{}) {
    return std::nullopt;
  }
  stamp.path.assign(bytes.substr(kHead));
  return stamp;
}

}  // namespace quillery::fonts
