#!/usr/bin/env bash
# A fontconfig of its own for a tree made by bench/make_tree.sh, so that
# `--list` takes the fontconfig path over it: writes FOLDER.conf naming the
# tree alone, with its cache beside it, and fills the cache (fontconfig
# reads every file once, about 20 s for 50,000 paths), so that the timings
# see fontconfig answering from a warm cache, as it does on a desktop.
#
#   bench/make_tree.sh /tmp/font-tree
#   bench/fontconfig_tree.sh /tmp/font-tree
#   HOME=/nonexistent FONTCONFIG_FILE=/tmp/font-tree.conf build/bench/quillery-helper --list >/dev/null
set -euo pipefail

if [[ $# -ne 1 || ! -d $1 ]]; then
  echo "usage: $0 tree-folder" >&2
  exit 2
fi
tree=$(cd -- "$1" && pwd)
conf=$tree.conf
{
  printf '<?xml version="1.0"?>\n<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">\n'
  printf '<fontconfig><dir>%s</dir><cachedir>%s-cache</cachedir></fontconfig>\n' "$tree" "$tree"
} >"$conf"
files=$(FONTCONFIG_FILE=$conf fc-list --format '%{file}\n' : file | wc -l)
echo "$conf: fontconfig lists $files files of $tree" >&2
