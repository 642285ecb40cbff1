#!/usr/bin/env bash
# Builds a large font tree for the scan benchmark in the folder given as the
# first argument: the TrueType, OpenType, collection and Type 1 files under
# /usr/share/fonts, linked over and over into 10 x 10 x 10 folders three levels
# deep, 50 files each (50,000 paths), plus one folder holding each font once.
# Hard links where the file system allows them, symbolic links otherwise.
#
#   bench/make_tree.sh /tmp/font-tree [files-per-folder]
set -euo pipefail

if [[ $# -lt 1 ]]; then
  echo "usage: $0 folder [files-per-folder]" >&2
  exit 2
fi
out=$1
per=${2:-50}
source_dir=${FONT_SOURCE:-/usr/share/fonts}

mapfile -d '' fonts < <(find "$source_dir" -type f \
  \( -iname '*.ttf' -o -iname '*.otf' -o -iname '*.ttc' -o -iname '*.pfb' \) -print0 | sort -z)
if [[ ${#fonts[@]} -eq 0 ]]; then
  echo "no fonts under $source_dir" >&2
  exit 1
fi

rm -rf -- "$out"
mkdir -p -- "$out/all"

# Every font once, under a numbered name so that names never collide.
seed=()
i=0
for font in "${fonts[@]}"; do
  name=$(printf '%04d-%s' "$i" "$(basename -- "$font")")
  ln -- "$font" "$out/all/$name" 2>/dev/null || ln -s -- "$font" "$out/all/$name"
  seed+=("$out/all/$name")
  i=$((i + 1))
done

# Each leaf folder takes the next `per` fonts of the seed, wrapping around.
n=${#seed[@]}
start=0
for a in 0 1 2 3 4 5 6 7 8 9; do
  for b in 0 1 2 3 4 5 6 7 8 9; do
    for c in 0 1 2 3 4 5 6 7 8 9; do
      leaf="$out/a$a/b$b/c$c"
      mkdir -p -- "$leaf"
      pick=()
      for ((k = 0; k < per; k++)); do
        pick+=("${seed[$(((start + k) % n))]}")
      done
      # -P links a symbolic link itself, not what it points to.
      cp -Pl -- "${pick[@]}" "$leaf/"
      start=$(((start + per) % n))
    done
  done
done

total=$(find "$out" \( -type f -o -type l \) | wc -l)
echo "$total font paths under $out (${n} distinct files)"
