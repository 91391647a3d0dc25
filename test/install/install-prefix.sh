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
test -f "$prefix/lib/vandra/plugins/vandra_webview.so"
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

# Placeholder files have a type of their own, and the entry opens them: a file manager then offers the program
# for a double-click. The type's file is valid shared-mime-info and gives "*.vandra" that type.
grep -qx 'MimeType=x-scheme-handler/cv;application/x-vandra-placeholder;' "$entry" \
    || { echo "FAIL: MimeType=$(key MimeType)" >&2; exit 1; }
types="$prefix/share/mime/packages/com.corvane.vandra.xml"
xmllint --noout "$types"
mime=$(mktemp -d)
trap 'rm -rf "$prefix" "$mime"' EXIT
mkdir -p "$mime/packages"
cp "$types" "$mime/packages/"
errors=$(update-mime-database -V "$mime" 2>&1 | grep -iE 'error|warning|invalid' || true)
[ -z "$errors" ] || { echo "FAIL: update-mime-database: $errors" >&2; exit 1; }
grep -qx '[0-9]*:application/x-vandra-placeholder:\*\.vandra' "$mime/globs2" \
    || { echo "FAIL: no glob for *.vandra in $(cat "$mime/globs2")" >&2; exit 1; }

# The windows' class (the application name, as Qt gives it) is the entry's StartupWMClass.
[ "$(key StartupWMClass)" = vandra ] || { echo "FAIL: StartupWMClass=$(key StartupWMClass)" >&2; exit 1; }
# The icon the desktop entries name: the theme icon, and the file the program's autostart entry points to.
test -f "$prefix/share/icons/hicolor/scalable/apps/vandra.svg"
echo "install into a prefix: ok"
