// The font listing script that osascript runs as JavaScript for Automation.
// It asks Core Text for the file of every font applications can use, in the
// font manager's order, and for the PostScript names of all fonts the system
// offers; it prints {"paths":[...],"listed":[...] or null} as compact JSON with
// everything above U+007F written as \uXXXX escapes, so the output is ASCII
// whatever the locale of the tool's output.
#pragma once

#include <string_view>

namespace quillery::fonts {

// Core Text hands back CFArrays; depending on the system's bridge they come
// as references (no numeric count) that must be cast to objects first. The
// names are a bonus: any failure there leaves "listed" null, never the paths.
inline constexpr std::string_view kFontListScript = R"js(ObjC.import('CoreText');
function objects(ref) {
  return typeof ref.count === 'number' ? ref : ObjC.castRefToObject(ref);
}
var paths = [];
var urls = objects($.CTFontManagerCopyAvailableFontURLs());
for (var i = 0; i < urls.count; i++) {
  var path = ObjC.unwrap(urls.objectAtIndex(i).path);
  if (typeof path === 'string' && path.length > 0) paths.push(path);
}
var names = [];
try {
  var all = $.CTFontCollectionCreateFromAvailableFonts(null);
  var found = objects($.CTFontCollectionCopyFontAttribute(all, $.kCTFontNameAttribute, 1));
  for (var j = 0; j < found.count; j++) {
    var name = ObjC.unwrap(found.objectAtIndex(j));
    if (typeof name === 'string' && name.length > 0) names.push(name);
  }
} catch (e) {
  names = null;
}
JSON.stringify({paths: paths, listed: names}).replace(/[\u0080-\uffff]/g, function (c) {
  return '\\u' + ('000' + c.charCodeAt(0).toString(16)).slice(-4);
});)js";

}  // namespace quillery::fonts
