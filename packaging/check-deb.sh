#!/usr/bin/env bash
# Builds the Debian package from the committed tree (a clone of HEAD, release
# preset, cpack) and installs it with `apt-get install ./...deb` into a fresh
# minimal Debian 12 root made by scripts/fresh-root (or the root tarball given
# as the argument), where it runs --list, --serve, the opened program's set-up
# and --uninstall. Needs root, as scripts/fresh-root does, and
# scripts/setup --package beforehand.
#
#   packaging/check-deb.sh [ROOT_TARBALL]
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
(($# <= 1)) || { echo "usage: packaging/check-deb.sh [ROOT_TARBALL]" >&2; exit 2; }
fresh=("$repo/scripts/fresh-root" -t 20)
if (($# == 1)); then
  [[ -s "$1" ]] || { echo "check-deb: no root tarball at $1" >&2; exit 2; }
  fresh+=(--root "$(realpath "$1")")
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q "$repo" "$work/src"
(cd "$work/src" && cmake --preset release >/dev/null && cmake --build --preset release --target package >/dev/null)
deb=$(cd "$work/src/build/release" && ls quillery-helper_*.deb)

# The root gets a repository of its own holding the package and the checks.
mkdir "$work/trial"
cp "$work/src/build/release/$deb" "$work/trial/"
cat > "$work/trial/check.sh" <<'CHECK'
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
step() { echo "check-deb: $*"; }

# Asks a port for the hello answer with bash alone (the root has no curl).
hello() {
  local answer
  { exec 3<>"/dev/tcp/127.0.0.1/$1"; } 2>/dev/null || return 1
  printf 'GET /v1/hello HTTP/1.1\r\nHost: 127.0.0.1:%s\r\nConnection: close\r\n\r\n' "$1" >&3
  answer=$(cat <&3)
  exec 3<&-
  [[ "$answer" == *'"app":"quillery-helper"'* ]] && echo "${answer##*$'\r\n'}"
}
waitHello() {
  for _ in $(seq 100); do hello "$1" && return 0; sleep 0.3; done
  echo "check-deb: nothing answered on port $1" >&2
  return 1
}

step "apt-get install ./$(ls *.deb)"
apt-get update -qq
apt-get install -y -qq ./quillery-helper_*.deb >/dev/null
dpkg-query -W -f='${Package} ${Version}: Depends ${Depends}; Recommends ${Recommends}\n' quillery-helper
test "$(quillery-helper --version)" = 0.1.3
for file in /usr/share/applications/app.quillery.helper.desktop \
            /usr/share/icons/hicolor/256x256/apps/quillery-helper.png /usr/share/man/man1/quillery-helper.1.gz; do
  test -s "$file"
done
grep -qx 'Exec=quillery-helper' /usr/share/applications/app.quillery.helper.desktop

step "quillery-helper --list"
export HOME=/root/person
mkdir -p "$HOME"
quillery-helper --list > /tmp/list.json
grep -q '"read_from": "fontconfig"' /tmp/list.json
faces=$(grep -c '"postscriptName"' /tmp/list.json)
echo "$faces faces, read through fontconfig"
test "$faces" -gt 0

step "quillery-helper --serve"
quillery-helper --serve --port 36701 &
serving=$!
waitHello 36701
kill "$serving"
wait "$serving"

step "quillery-helper (opened, as from the applications menu)"
quillery-helper --no-open
entry=$HOME/.config/autostart/app.quillery.helper.desktop
grep -qx 'Exec=/usr/bin/quillery-helper --serve' "$entry"
test "$(stat -c %a "$entry")" = 644
waitHello 36687

step "quillery-helper --uninstall"
quillery-helper --uninstall
if hello 36687 >/dev/null; then echo "check-deb: the copy still answers" >&2; exit 1; fi
left=$(find "$HOME" -type f -not -path "$HOME/.cache/fontconfig/*")
if [[ -n "$left" ]]; then echo "check-deb: left behind: $left" >&2; exit 1; fi
step "all passed"
CHECK
git -C "$work/trial" init -q
git -C "$work/trial" add .
git -C "$work/trial" -c user.name=check-deb -c user.email=check-deb@localhost commit -q -m "$deb and its checks"
"${fresh[@]}" -C "$work/trial" 'bash check.sh'
