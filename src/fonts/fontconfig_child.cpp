// The program's side of the lister: started on the first list, asked again
// for every later one, killed and started afresh after any failure.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/fd.h"
#include "fonts/fontconfig.h"
#include "fonts/fontconfig_wire.h"

namespace quillery::fonts {
namespace {

// No list of ours is near this: some hundred thousand paths are a few tens
// of megabytes.
constexpr std::size_t kMaxList = std::size_t{256} << 20;

class Lister final : public FontconfigSource {
 public:
  Lister(std::string program, std::vector<std::string> args, std::chrono::milliseconds deadline, bool copy)
      : program_(std::move(program)), args_(std::move(args)), deadline_(deadline), copy_(copy) {}

  void begin() override {
    if (asked_) return;
    asked_ = true;
    askedAt_ = std::chrono::steady_clock::now();
    if (!tool_.running()) {
      Expected<RunningTool> started = fail("");
      if (copy_) started = RunningTool::startCopy(&RunFontconfigLister);
      if (!started) started = RunningTool::start(program_, args_);
      if (!started) {
        why_ = "its lister could not be started";
        return;
      }
      tool_ = std::move(*started);
    }
    if (!writeAll(tool_.input(), std::string_view(&wire::kAsk, 1))) {
      tool_ = RunningTool();
      why_ = "its lister had ended";
    }
  }

  void done() override { tool_.closeInput(); }

  FontconfigList list(const ConfiguredFolders& folders, const StopToken& stop) override {
    begin();
    asked_ = false;
    const auto until = askedAt_ + deadline_;
    if (!why_.empty()) return failed(std::exchange(why_, {}));

    wire::Reader reader;
    std::vector<std::string> files;
    std::vector<std::string> configured;
    std::size_t total = 0;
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
      if (n == 0) return failed("its lister ended without an answer");
      reader.add(std::string_view(buffer, static_cast<std::size_t>(n)));
      wire::Reader::Frame frame{};
      while (reader.next(frame)) {
        switch (frame.kind) {
          case wire::kFolder:
            configured.emplace_back(frame.bytes);
            continue;
          case wire::kFile:
            total += frame.bytes.size();
            if (total > kMaxList) return failed("its lister sent too much");
            files.emplace_back(frame.bytes);
            continue;
          case wire::kEnd: {
            if (!reader.empty()) return failed("its lister's answer was not understood");
            std::sort(files.begin(), files.end());
            files.erase(std::unique(files.begin(), files.end()), files.end());
            last_ = std::make_shared<const std::vector<std::string>>(std::move(files));
            return {last_, {}};
          }
          case wire::kSame:
            if (!last_ || !reader.empty()) return failed("its lister's answer was not understood");
            return {last_, {}};
          case wire::kFailed:
            if (!reader.empty()) return failed("its lister's answer was not understood");
            last_.reset();
            return {nullptr, std::string(frame.bytes)};
          default:
            return failed("its lister's answer was not understood");
        }
      }
      if (reader.bad()) return failed("its lister's answer was not understood");
      if (!configured.empty() && folders) folders(configured);
      configured.clear();
    }
  }

 private:
  // Kills the lister, which may be stalled or out of step: the next list
  // starts a new one.
  FontconfigList failed(std::string why) {
    tool_ = RunningTool();
    last_.reset();
    return {nullptr, std::move(why)};
  }

  std::string program_;
  std::vector<std::string> args_;
  std::chrono::milliseconds deadline_;
  bool copy_;
  bool asked_ = false;  // begun, and not yet listed
  std::chrono::steady_clock::time_point askedAt_;
  std::string why_;  // why the asking failed
  RunningTool tool_;
  Paths last_;  // the last whole list the running lister sent
};

}  // namespace

std::unique_ptr<FontconfigSource> fontconfigLister(std::string program, std::vector<std::string> args,
                                                   std::chrono::milliseconds deadline, bool copy) {
  // A lister that has ended makes the next request's write fail with EPIPE,
  // not end the program.
  ignoreBrokenPipes();
  return std::make_unique<Lister>(std::move(program), std::move(args), deadline, copy);
}

}  // namespace quillery::fonts
