#!/usr/bin/env bash
# Builds the Debian package from the committed tree (a clone of HEAD,
# packaging/build-deb.sh), has lintian check it (no error, warning or
# information), and installs it with `apt-get install ./...deb` into a fresh
# minimal Debian 12 root made by scripts/fresh-root (or the root tarball given
# as the argument), where it runs --list, --serve, the opened program's set-up,
# its second opening under Xvfb with zenity, an autostart entry turned off, a
# closed terminal, an upgrade over an older copy, and --uninstall with a copy
# it can and one it cannot stop. Needs root, as scripts/fresh-root does, and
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
# For the upgrade, the program of an older version: the same tree with the
# version before this one, built (static, as the release preset does) beside
# the package.
git clone -q "$repo" "$work/older"
sed -i 's/kVersion = "[^"]*"/kVersion = "0.1.2"/' "$work/older/src/base/constants.h"
(cd "$work/older" && cmake --preset release >/dev/null && cmake --build --preset release --target quillery-helper >/dev/null) &
older=$!
"$work/src/packaging/build-deb.sh" >/dev/null
wait "$older"
deb=$(cd "$work/src/build/deb" && ls quillery-helper_*.deb)
echo "check-deb: lintian $deb"
lintian --fail-on error,warning,info --info "$work/src/build/deb/$deb"

# The root gets a repository of its own holding the package and the checks.
mkdir "$work/trial"
cp "$work/src/build/deb/$deb" "$work/trial/"
cp "$work/older/build/release/quillery-helper" "$work/trial/older-quillery-helper"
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
for file in /usr/share/applications/app.quillery.helper.desktop /usr/share/icons/hicolor/{48x48,64x64,128x128,256x256}/apps/quillery-helper.png \
            /usr/share/icons/hicolor/scalable/apps/quillery-helper.svg /usr/share/man/man1/quillery-helper.1.gz \
            /usr/share/doc/quillery-helper/copyright /usr/share/doc/quillery-helper/changelog.gz; do
  test -s "$file"
done
grep -qx 'Exec=quillery-helper' /usr/share/applications/app.quillery.helper.desktop
grep -qx 'TryExec=quillery-helper' /usr/share/applications/app.quillery.helper.desktop
# Debian's shared libraries, so that their security updates reach the program.
for library in libssl.so.3 libicuuc.so.72 libre2.so.9; do
  grep -q "$library" <<<"$(ldd /usr/bin/quillery-helper)"
done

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

log=$HOME/.local/state/quillery-helper/quillery-helper.log

step "opened again under Xvfb: the running dialog"
apt-get install -y -qq --no-install-recommends xvfb zenity xdotool >/dev/null
Xvfb :7 -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
export DISPLAY=:7 NO_AT_BRIDGE=1 LANG=C.UTF-8
for _ in $(seq 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
xdotool getdisplaygeometry >/dev/null
# The zenity window of the opening, once shown: prints its zenity's arguments.
dialog() {
  local window
  window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Quillery Helper$' | head -1)
  [[ -n "$window" ]] || { echo "check-deb: no dialog shown" >&2; return 1; }
  tr '\0' '\n' < "/proc/$(xdotool getwindowpid "$window")/cmdline"
  xdotool windowfocus --sync "$window"
}
quillery-helper 2>/dev/null &
opened=$!
shown=$(dialog)
for argument in '--extra-button=Remove…' --cancel-label=Close '--ok-label=Open Fonts Page'; do
  grep -qxF -- "$argument" <<<"$shown"
done
xdotool key Escape
wait "$opened"

step "an autostart entry turned off stays off"
echo 'X-GNOME-Autostart-enabled=false' >> "$entry"
quillery-helper 2>/dev/null &
opened=$!
shown=$(dialog)
grep -q "It does not start when you log in" <<<"$shown"
xdotool key Escape
wait "$opened"
quillery-helper --uninstall
mkdir -p "$(dirname "$entry")"
printf '[Desktop Entry]\nType=Application\nExec=/usr/bin/quillery-helper --serve\nHidden=true\n' > "$entry"
quillery-helper --no-open
grep -qx 'Hidden=true' "$entry"
grep -q "turned off in the desktop's settings" "$log"
waitHello 36687

step "the terminal closed: the copy serves on"
quillery-helper --uninstall
rm -f "$entry"
script -qec 'quillery-helper --no-open' /dev/null >/dev/null
sleep 1
waitHello 36687 >/dev/null
copy=$(cat "$HOME/.local/share/quillery-helper/helper.pid")
test "$(ps -o sid= -p "$copy")" -eq "$copy"

step "an older copy is replaced by the version opened"
quillery-helper --uninstall
install -D -m 755 older-quillery-helper /tmp/older/quillery-helper
test "$(/tmp/older/quillery-helper --version)" = 0.1.2
/tmp/older/quillery-helper --serve &
older=$!
answer=$(waitHello 36687)
grep -q '"version":"0.1.2"' <<<"$answer"
quillery-helper --no-open
grep -q "Quillery Helper 0.1.2 runs (port 36687): it is stopped, and this version (0.1.3) takes over." "$log"
wait "$older"
answer=$(waitHello 36687)
grep -q '"version":"0.1.3"' <<<"$answer"

step "quillery-helper --uninstall"
quillery-helper --uninstall
if hello 36687 >/dev/null; then echo "check-deb: the copy still answers" >&2; exit 1; fi
left=$(find "$HOME" -type f -not -path "$HOME/.cache/fontconfig/*")
if [[ -n "$left" ]]; then echo "check-deb: left behind: $left" >&2; exit 1; fi

step "quillery-helper --uninstall of a copy it cannot stop"
touch /tmp/no-folder
XDG_DATA_HOME=/tmp/no-folder/data quillery-helper --serve &
unstoppable=$!
waitHello 36687 >/dev/null
status=0
XDG_DATA_HOME=/tmp/no-folder/data quillery-helper --uninstall 2> /tmp/uninstall.err || status=$?
cat /tmp/uninstall.err
test "$status" = 1
grep -q "still runs on port 36687" /tmp/uninstall.err
kill "$unstoppable"
wait "$unstoppable"
step "all passed"
CHECK
git -C "$work/trial" init -q
git -C "$work/trial" add .
git -C "$work/trial" -c user.name=check-deb -c user.email=check-deb@localhost commit -q -m "$deb and its checks"
"${fresh[@]}" -C "$work/trial" 'bash check.sh'
