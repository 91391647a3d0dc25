#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a user's desktop finds there.
#   install-prefix.sh <build folder>
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

# The installed program and plug-ins load the installed libraries, not the build's.
for binary in "$prefix/bin/vandra" "$prefix"/lib/vandra/plugins/*.so; do
    if ldd "$binary" | grep -E 'libvandra|libcloudfiles' | grep -v -- "=> $prefix/"; then
        echo "FAIL: $binary loads a library from outside the prefix" >&2
        exit 1
    fi
done
test -f "$prefix/lib/vandra/plugins/vandrasync_vfs_cfapi.so"
test -f "$prefix/lib/vandra/plugins/vandrasync_vfs_suffix.so"
ls "$prefix"/share/vandra/i18n/client_*.qm >/dev/null

# It starts without a display and without the build tree: --version prints and exits 0.
version=$(cd / && env -i PATH=/usr/bin:/bin HOME="$prefix/home" "$prefix/bin/vandra" --version)
grep -q '^vandra version ' <<<"$version" || { echo "FAIL: --version printed: $version" >&2; exit 1; }

entry="$prefix/share/applications/com.corvane.vandra.desktop"
desktop-file-validate "$entry"
key() { sed -n "s/^$1=//p" "$entry"; }

# Exec and TryExec name the installed program by its absolute path: a link opens it without the prefix on PATH.
[ "$(key TryExec)" = "$prefix/bin/vandra" ] || { echo "FAIL: TryExec=$(key TryExec)" >&2; exit 1; }
[ "$(key Exec)" = "$prefix/bin/vandra %u" ] || { echo "FAIL: Exec=$(key Exec)" >&2; exit 1; }

# The entry's id, the program's desktop file name and the windows' class agree: started on a display, the
# program logs its desktop entry and opens a window whose WM_CLASS class is the entry's StartupWMClass.
wmclass=$(key StartupWMClass)
[ -n "$wmclass" ] || { echo "FAIL: no StartupWMClass" >&2; exit 1; }
home="$prefix/home"
mkdir -p "$home/run" && chmod 700 "$home/run"
log="$prefix/first-start.log"
xvfb-run -a env -i PATH=/usr/bin:/bin HOME="$home" XDG_RUNTIME_DIR="$home/run" QT_QPA_PLATFORM=xcb \
    DBUS_SESSION_BUS_ADDRESS="${DBUS_SESSION_BUS_ADDRESS:-}" bash -c '
    "$1" 2>"$2" &
    pid=$!
    found=$(timeout 60 xdotool search --sync --onlyvisible --class "^$3\$" 2>/dev/null | head -1)
    kill "$pid"; wait "$pid" || true
    [ -n "$found" ]' _ "$prefix/bin/vandra" "$log" "$wmclass" \
    || { echo "FAIL: no window of class $wmclass" >&2; cat "$log" >&2; exit 1; }
grep -q "Desktop entry: \"$(basename "$entry")\"" "$log" \
    || { echo "FAIL: the program names another desktop entry" >&2; cat "$log" >&2; exit 1; }
appstreamcli validate --no-net "$prefix/share/metainfo/com.corvane.vandra.metainfo.xml"
# The icon the desktop entries name: the theme icon, and the file the program's autostart entry points to.
test -f "$prefix/share/icons/hicolor/scalable/apps/vandra.svg"
echo "install into a prefix: ok"
