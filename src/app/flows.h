// The flows the mode choice hands over to.
#pragma once

#include <string>

#include "app/app.h"
#include "base/process.h"
#include "fonts/records.h"

namespace quillery::app {

// --list: prints the catalogue as the pages get it, asking `tools` or
// `fontconfig` (which may be null) for the system's font list; gives the
// exit status.
int listFlow(const fonts::Env& env, const std::string& site, const ToolRunner& tools,
             fonts::FontconfigSource* fontconfig);

// --serve, --uninstall and the opened app; each gives the exit status.
int serveFlow(App& app);
int uninstallFlow(App& app);
// The opened app; `open` is off for --no-open.
int defaultFlow(App& app, bool open);

}  // namespace quillery::app
