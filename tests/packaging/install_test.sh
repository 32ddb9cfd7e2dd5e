#!/usr/bin/env bash
# Installs a build into a temporary folder and makes its Debian package there: the files, the
# menu entry, the icons and the installed program's start are checked; nothing on the system is
# touched. Usage: install_test.sh <build folder>
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wendrova-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

app_id=one.lenticorva.parlendo.desktop
entry=usr/share/applications/$app_id.desktop
expected="$work/expected"
printf '%s\n' usr/bin/wendrova "$entry" \
  "usr/share/icons/hicolor/32x32/apps/$app_id.png" \
  "usr/share/icons/hicolor/128x128/apps/$app_id.png" \
  "usr/share/icons/hicolor/256x256/apps/$app_id.png" \
  "usr/share/icons/hicolor/48x48/status/$app_id-tray.png" \
  "usr/share/icons/hicolor/48x48/status/$app_id-tray-recording.png" | sort >"$expected"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Files, not folders: what a package or an uninstall has to account for.
list_files() { (cd "$1" && find . ! -type d | sed 's|^\./||' | sort); }

echo "== cmake --install into a temporary DESTDIR"
DESTDIR="$work/root" cmake --install "$build" --prefix /usr >"$work/install.log"
list_files "$work/root" >"$work/installed"
diff -u "$expected" "$work/installed" || fail "the installed files are not the expected ones"
grep -qxF "/usr/bin/wendrova" "$build/install_manifest.txt" ||
  fail "install_manifest.txt lacks the program"
[ "$(grep -c . "$build/install_manifest.txt")" -eq "$(grep -c . "$expected")" ] ||
  fail "install_manifest.txt does not list every installed file"

echo "== the menu entry"
desktop-file-validate "$work/root/$entry" || fail "desktop-file-validate refuses the entry"
for line in "Type=Application" "Name=Wendrova" \
  "Comment=Wendrova: sprechen statt tippen, auf dem Computer" \
  "Exec=/usr/bin/wendrova" "Icon=$app_id" "Terminal=false" "StartupWMClass=Wendrova"; do
  grep -qxF "$line" "$work/root/$entry" || fail "the entry lacks the line $line"
done
grep -qE '^Categories=.*\bUtility;' "$work/root/$entry" || fail "the entry is in no menu category"
# With another prefix the entry names the program there.
DESTDIR="$work/opt" cmake --install "$build" --prefix /opt/wendrova >/dev/null
grep -qxF "Exec=/opt/wendrova/bin/wendrova" "$work/opt/opt/wendrova/share/applications/$app_id.desktop" ||
  fail "the entry does not follow the install prefix"

echo "== the icons are the sizes their folders say"
png_size() {
  python3 -c 'import struct,sys
d=open(sys.argv[1],"rb").read(24)
assert d[:8]==b"\x89PNG\r\n\x1a\n", "no PNG"
print("%dx%d" % struct.unpack(">II", d[16:24]))' "$1"
}
for size in 32 128 256; do
  got=$(png_size "$work/root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png")
  [ "$got" = "${size}x${size}" ] || fail "the ${size}x${size} icon is $got"
done
for name in tray tray-recording; do
  got=$(png_size "$work/root/usr/share/icons/hicolor/48x48/status/$app_id-$name.png")
  [ "$got" = "48x48" ] || fail "the tray icon $name is $got"
done

echo "== the installed program starts"
run_installed() {
  env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run" \
    XDG_DATA_HOME="$work/data" timeout 60 "$@"
}
mkdir -p "$work/home" "$work/run" && chmod 700 "$work/run"
status=0
run_installed "$work/root/usr/bin/wendrova" --archiv >"$work/usage" 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "wendrova --archiv ended with $status, not 1"
grep -q -- "--archiv" "$work/usage" || fail "wendrova --archiv printed no usage"

echo "== the installed program on a desktop, started as its menu entry says"
# A plain install (no DESTDIR), so that the entry's Exec names a program that is there.
if [ -x "$build/test_linux" ]; then
  cmake --install "$build" --prefix "$work/prefix" >/dev/null
  WENDROVA_TEST_INSTALLED_ENTRY="$work/prefix/share/applications/$app_id.desktop" \
    "$build/test_linux" --gtest_filter='InstalledProgram.*' >"$work/desktop.log" 2>&1 ||
    { cat "$work/desktop.log" >&2; fail "the installed program did not work on the desktop"; }
  grep -q "\[  PASSED  \] 1 test" "$work/desktop.log" ||
    { cat "$work/desktop.log" >&2; fail "the desktop test of the installed program did not run"; }
fi

echo "== the Debian package"
cpack --config "$build/CPackConfig.cmake" -B "$work/package" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack could not make the package"; }
deb=$(find "$work/package" -maxdepth 1 -name '*.deb')
[ -n "$deb" ] && [ "$(echo "$deb" | wc -l)" -eq 1 ] || fail "cpack made no single .deb"
[ "$(dpkg-deb -f "$deb" Package)" = "parlendo-desktop" ] || fail "the package has another name"
[ "$(dpkg-deb -f "$deb" Version)" = "1.3.4" ] || fail "the package has another version"
dpkg-deb -f "$deb" Description | grep -qxF "Wendrova: sprechen statt tippen, auf dem Computer" ||
  fail "the package has another description"
dpkg-deb -f "$deb" Depends | grep -q "libc6" || fail "the package names no libraries it needs"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$work/packaged"
diff -u "$expected" "$work/packaged" || fail "the package holds other files than the install"
mkdir "$work/unpacked" && dpkg-deb -x "$deb" "$work/unpacked"
cmp -s "$work/root/$entry" "$work/unpacked/$entry" || fail "the package's entry differs"
status=0
run_installed "$work/unpacked/usr/bin/wendrova" --archiv >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "the packaged program ended with $status, not 1"

echo "install test: everything as expected"
