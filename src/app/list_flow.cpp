// --list: one scan, printed as the pages would get it from GET /v1/fonts but
// without the app and version members, indented for people.
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/flows.h"
#include "app/site_lists.h"
#include "fonts/installed.h"
#include "fonts/scan.h"
#include "helper/body.h"

namespace quillery::app {

namespace {

// Whether all of `text` reached standard output. A full disk or a closed
// file descriptor must not pass for a printed catalogue.
bool writeOut(std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && !std::ferror(stdout);
}

}  // namespace

int listFlow(const fonts::Env& env, const std::string& site, const ToolRunner& tools,
             fonts::FontconfigSource* fontconfig) {
  std::optional<fonts::OSLists> lists;
  // The site's lists tell Windows' own families from the person's; other
  // systems tell them by folder.
  if (env.OS == "windows") lists = siteLists(siteOf(site));

  // fontconfig is asked first, while this process runs one thread (its
  // lister can then be a copy of this process), and OpenSSL, for the faces'
  // identifiers, is made ready while fontconfig loads.
  fonts::BeginInstalled(env, fontconfig);
  std::thread prepare(helper::PrepareFaceIDs);
  // The files are read as the font manager names them.
  fonts::Scanner scanner(lists, env);
  const fonts::InstalledList installed = fonts::Installed(env, tools, fontconfig, scanner.early());
  if (fontconfig != nullptr) fontconfig->done();
  const fonts::Result result = scanner.finish(installed);
  prepare.join();
  // A list missing what could not be opened just now is not the list of fonts.
  if (result.Unread > 0) {
    std::fprintf(stderr, "could not read every font folder and file (out of file descriptors or memory)\n");
    return 1;
  }
  helper::Listing listing = helper::ListOf(result);
  listing.faces.clear();  // only the body is printed

  // Written out as it is made: a catalogue of many thousand faces is tens of
  // megabytes of text.
  errno = 0;
  const bool written = helper::writeBody(listing.body, JsonWriter::Style::kIndented, writeOut) && writeOut("\n") &&
                       std::fflush(stdout) == 0 && !std::ferror(stdout);
  if (!written) {
    const int error = errno;
    std::fprintf(stderr, "could not write the list of fonts: %s\n",
                 error != 0 ? osError(error).text.c_str() : "write failed");
    return 1;
  }
  return 0;
}

}  // namespace quillery::app
