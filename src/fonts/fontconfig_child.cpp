// The program's side of the lister: the last list kept, given again while
// its stamps hold; else the lister asked, started when it does not run, and
// killed and started afresh after any failure.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/process.h"
#include "fonts/fontconfig.h"
#include "fonts/fontconfig_memory.h"
#include "fonts/fontconfig_wire.h"

namespace quillery::fonts {
namespace {

// No list of ours is near this: some hundred thousand paths are a few tens
// of megabytes.
constexpr std::size_t kMaxList = std::size_t{256} << 20;

constexpr std::string_view kNotUnderstood = "its lister's answer was not understood";

// One answer as its frames come.
struct Incoming {
  std::vector<std::string> files;
  std::vector<Stamp> stamps;
  std::vector<std::string> configured;  // not yet told
  std::size_t bytes = 0;
};

class Lister final : public FontconfigSource {
 public:
  Lister(std::string program, std::vector<std::string> args, std::chrono::milliseconds deadline, bool copy,
         ListMemory memory)
      : program_(std::move(program)),
        args_(std::move(args)),
        deadline_(deadline),
        copy_(copy),
        memory_(std::move(memory)),
        key_(memory_.read || memory_.write ? keptListKey() : std::string()) {}

  bool begin() override {
    if (asked_) return keptGiven_;
    asked_ = true;
    askedAt_ = std::chrono::steady_clock::now();
    keptGiven_ = holds();
    if (keptGiven_) return true;
    // A lister that ended since the last list (killed from outside, say)
    // is started again, once.
    fresh_ = false;
    if (!ask() && !fresh_) (void)ask();
    return false;
  }

  void done() override { tool_.closeInput(); }

  FontconfigList list(const ConfiguredFolders& folders, const StopToken& stop) override {
    begin();
    asked_ = false;
    if (std::exchange(keptGiven_, false)) return {kept_.files, {}};
    if (!why_.empty()) return failed(std::exchange(why_, {}));
    const auto until = askedAt_ + deadline_;
    wire::Reader reader;
    Incoming answer;
    char buffer[65536];
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (stop.stop_requested()) return failed("the scan was stopped");
      if (left.count() <= 0) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline_).count();
        return failed("it gave no answer within " + std::to_string(seconds) + (seconds == 1 ? " second" : " seconds"));
      }
      // A stop is looked for between waits of a twentieth of a second.
      pollfd p{tool_.output(), POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 50)));
      if (ready < 0 && errno != EINTR) return failed("its lister could not be read");
      if (ready <= 0) continue;
      const ssize_t n = ::read(tool_.output(), buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return failed("its lister could not be read");
      }
      if (n == 0) {
        // One that ended as it was asked, before its end could be seen
        // when it was, is started again, once.
        if (fresh_) return failed("its lister ended without an answer");
        tool_ = RunningTool();
        if (!ask()) return failed(std::exchange(why_, {}));
        reader = wire::Reader();
        answer = Incoming();
        continue;
      }
      reader.add(std::string_view(buffer, static_cast<std::size_t>(n)));
      wire::Reader::Frame frame{};
      while (reader.next(frame)) {
        if (std::optional<FontconfigList> whole = take(frame, reader, answer)) return std::move(*whole);
      }
      if (reader.bad()) return failed(std::string(kNotUnderstood));
      if (!answer.configured.empty() && folders) folders(answer.configured);
      answer.configured.clear();
    }
  }

 private:
  // Whether the kept list holds still; the first time, the one kept
  // between runs is read.
  bool holds() {
    if (!kept_.files && memory_.read && !std::exchange(read_, true)) {
      if (std::optional<std::string> bytes = memory_.read()) {
        if (std::optional<KeptList> kept = decodeKept(*bytes, key_)) kept_ = std::move(*kept);
      }
    }
    return kept_.files && !kept_.stamps.empty() && stillHold(kept_.stamps);
  }

  // Starts the lister if it does not run and asks it for a list; false,
  // with why_ set, when it could not be.
  bool ask() {
    why_.clear();
    if (!tool_.running()) {
      Expected<RunningTool> started = fail("");
      if (copy_) started = RunningTool::startCopy(&RunFontconfigLister);
      if (!started) started = RunningTool::start(program_, args_);
      if (!started) {
        why_ = "its lister could not be started";
        return false;
      }
      tool_ = std::move(*started);
      fresh_ = true;
    }
    if (writeAll(tool_.input(), std::string_view(&wire::kAsk, 1))) return true;
    tool_ = RunningTool();
    why_ = "its lister had ended";
    return false;
  }

  // The answer once `frame` ends it; nothing while more is to come. The
  // frame ending an answer is the last of what the lister sent.
  std::optional<FontconfigList> take(const wire::Reader::Frame& frame, const wire::Reader& reader, Incoming& answer) {
    switch (frame.kind) {
      case wire::kFolder:
        answer.configured.emplace_back(frame.bytes);
        return std::nullopt;
      case wire::kFile:
        if (!answer.stamps.empty()) break;  // the stamps come after the files
        if ((answer.bytes += frame.bytes.size()) > kMaxList) return failed("its lister sent too much");
        answer.files.emplace_back(frame.bytes);
        return std::nullopt;
      case wire::kStamp: {
        if ((answer.bytes += frame.bytes.size()) > kMaxList) return failed("its lister sent too much");
        std::optional<Stamp> stamp = decodeStamp(frame.bytes);
        if (!stamp) break;
        answer.stamps.push_back(std::move(*stamp));
        return std::nullopt;
      }
      case wire::kEnd: {
        if (!reader.empty()) break;
        std::vector<std::string>& files = answer.files;
        std::sort(files.begin(), files.end());
        files.erase(std::unique(files.begin(), files.end()), files.end());
        keep(std::make_shared<const std::vector<std::string>>(std::move(files)), std::move(answer.stamps));
        return FontconfigList{kept_.files, {}};
      }
      case wire::kFailed:
        if (!reader.empty()) break;
        kept_ = {};
        return FontconfigList{nullptr, std::string(frame.bytes)};
      default:
        break;
    }
    return failed(std::string(kNotUnderstood));
  }

  // A whole list, kept for the lists to come while its stamps hold (none
  // came when what it was made from changed as it was made); kept between
  // runs too when it can be.
  void keep(Paths files, std::vector<Stamp> stamps) {
    kept_ = {std::move(files), std::move(stamps)};
    if (!kept_.stamps.empty() && memory_.write) memory_.write(encodeKept(kept_, key_));
  }

  // Kills the lister, which may be stalled or out of step: the next list
  // starts a new one.
  FontconfigList failed(std::string why) {
    tool_ = RunningTool();
    kept_ = {};
    return {nullptr, std::move(why)};
  }

  std::string program_;
  std::vector<std::string> args_;
  std::chrono::milliseconds deadline_;
  bool copy_;
  ListMemory memory_;
  std::string key_;  // of this process's environment, for the memory
  bool read_ = false;        // the memory between runs was read
  bool asked_ = false;       // begun, and not yet listed
  bool keptGiven_ = false;   // the list begun is the kept one
  bool fresh_ = false;       // the lister was started for this list
  std::chrono::steady_clock::time_point askedAt_;
  std::string why_;  // why the asking failed
  RunningTool tool_;
  KeptList kept_;  // the last whole list, and what it holds by
};

}  // namespace

std::unique_ptr<FontconfigSource> fontconfigLister(std::string program, std::vector<std::string> args,
                                                   std::chrono::milliseconds deadline, bool copy,
                                                   ListMemory memory) {
  // A lister that has ended makes the next request's write fail with EPIPE,
  // not end the program.
  ignoreBrokenPipes();
  return std::make_unique<Lister>(std::move(program), std::move(args), deadline, copy, std::move(memory));
}

}  // namespace quillery::fonts
