#!/usr/bin/env bash
# installed_programs_test.sh BUILD_DIR SOURCE_DIR
# Installs into a temporary prefix and checks that each installed program runs from there,
# with nothing of the build tree behind it.
set -euo pipefail
build=$1
source=$2
prefix=$(mktemp -d /tmp/vantrell-install.XXXXXX)
trap 'rm -rf "$prefix"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

for path in sbin/vorn sbin/encrypt-image bin/menu-service bin/photo-library bin/topshelf-preview bin/home-screen \
            libexec/VantrellTopShelfExtension/VantrellTopShelfExtension \
            libexec/VantrellTopShelfExtension/Resources/en.lproj/Localizable.strings \
            libexec/VantrellTopShelfExtension/Resources/de.lproj/Localizable.strings \
            libexec/vorn/vorn-decryptor libexec/vorn/vorn-mount share/man/man8/vorn.8 share/man/man8/encrypt-image.8; do
  [[ -e "$prefix/$path" ]] || fail "$path was not installed"
done

# The runtime library is the project's own: it lies in lib/vantrell/, not in the public library
# folder, and menu-service finds it there through a RUNPATH relative to itself.
runtime=$(echo "$prefix"/lib*/vantrell/libvantrell_runtime.so)
[[ -f "$runtime" ]] || fail "the runtime library is not in lib/vantrell/"
public=$(find "$prefix" -maxdepth 2 -name 'libvantrell_runtime.so*' -not -path '*/vantrell/*')
[[ -z "$public" ]] || fail "the runtime library is in the public library folder: $public"
if command -v readelf >/dev/null; then
  runpath=$(readelf -d "$prefix/bin/menu-service" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p')
  [[ "$runpath" == "\$ORIGIN/../$(basename "$(dirname "$(dirname "$runtime")")")/vantrell" ]] ||
    fail "menu-service's RUNPATH is '$runpath'"
fi

# vorn: its usage text, exit 0.
usage=$("$prefix/sbin/vorn" -h 2>&1) || fail "vorn -h exited $?"
[[ "$usage" == "Usage:	vorn [options] <image>"* ]] || fail "vorn -h printed: $usage"

# The mount helper beside it runs from there: a usage error, exit 64, without touching a mount.
status=0
"$prefix/libexec/vorn/vorn-mount" >/dev/null 2>&1 || status=$?
[[ $status -eq 64 ]] || fail "vorn-mount without arguments exited $status"

# The manual page renders without a warning.
if command -v man >/dev/null; then
  warnings=$(MANWIDTH=80 man --warnings -l "$prefix/share/man/man8/vorn.8" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "man page warnings: $warnings"
fi

# Every installed program has its manual page: section 1 for bin/, 8 for sbin/ and libexec/.
while IFS= read -r program; do
  name=$(basename "$program")
  case "$program" in
    "$prefix"/bin/*) sections="1" ;;
    *) sections="8 1" ;;
  esac
  found=""
  for section in $sections; do
    [[ -e "$prefix/share/man/man$section/$name.$section" ]] && found=yes
  done
  [[ -n "$found" ]] || fail "$name has no manual page"
done < <(find "$prefix/bin" "$prefix/sbin" "$prefix/libexec" -type f -perm -u+x)

# The extension from its bundle folder: the German button titles come from its own Resources.
"$prefix/bin/photo-library" create "$prefix/photos.sqlite" "$source/tests/hosts/photo-library/fixtures/library.json"
answer=$(echo '{"request":"loadTopShelfContent"}' |
  LANG=de_DE.UTF-8 LC_ALL= "$prefix/libexec/VantrellTopShelfExtension/VantrellTopShelfExtension" \
    --photo-library "$prefix/photos.sqlite" --defaults "$prefix/none.plist" 2>/dev/null)
[[ "$answer" == *'"identifier":"M1"'* ]] || fail "extension answered: $answer"
[[ "$answer" == *'"title":"Abspielen"'* ]] || fail "extension's German play title missing: $answer"

# The preview of that answer.
echo "$answer" | "$prefix/bin/topshelf-preview" --output "$prefix/page.html"
grep -q 'data-identifier="M1"' "$prefix/page.html" || fail "preview page lacks the item"

# menu-service finds the installed bundles by default.
cat > "$prefix/modules.json" <<'JSON'
{"modules":[{"class":"QorlPeoplePickerPersonModule","selected":true,"user":{"firstName":"Ada","lastName":"Byron"}},
            {"class":"QorlNowPlayingModule","buttonViewController":{"titleText":"Song","secondaryText":"Band"}}]}
JSON
lines=$(LANG=en_US.UTF-8 LC_ALL= "$prefix/bin/menu-service" --modules "$prefix/modules.json")
expected='{"class":"QorlPeoplePickerPersonModule","label":"Ada Byron","traits":["selected"],"value":null}
{"class":"QorlNowPlayingModule","label":"Now Playing","traits":["button"],"value":"Song, Band"}'
[[ "$lines" == "$expected" ]] || fail "menu-service printed: $lines"

# The installed bundles carry no path into the build tree.
for bundle in Selvane Tonvale; do
  module="$prefix/lib/vantrell/accessibility/$bundle.axbundle/$bundle"
  [[ -f "$module" ]] || module=$(echo "$prefix"/lib*/vantrell/accessibility/$bundle.axbundle/$bundle)
  [[ -f "$module" ]] || fail "$bundle was not installed"
  for file in Info.plist Resources/en.lproj/Accessibility.strings Resources/de.lproj/Accessibility.strings; do
    [[ -f "$(dirname "$module")/$file" ]] || fail "$bundle lacks $file"
  done
  if command -v readelf >/dev/null; then
    dynamic=$(readelf -d "$module")
    [[ "$dynamic" != *"$build"* && "$dynamic" != *"$source"* ]] || fail "$bundle names the build tree: $dynamic"
  fi
done

# Without its bundles the installed service has none: it never falls back on the build tree's.
mv "$prefix"/lib*/vantrell/accessibility "$prefix/moved-bundles"
if LANG=en_US.UTF-8 LC_ALL= "$prefix/bin/menu-service" --modules "$prefix/modules.json" >"$prefix/out" 2>"$prefix/err"; then
  fail "menu-service served without its bundles: $(cat "$prefix/out")"
fi
grep -q "cannot read folder" "$prefix/err" || fail "menu-service without its bundles said: $(cat "$prefix/err")"
[[ ! -s "$prefix/out" ]] || fail "menu-service without its bundles printed: $(cat "$prefix/out")"

# home-screen runs the installed extension by default: one content request, then SIGTERM.
"$prefix/bin/home-screen" --photo-library "$prefix/photos.sqlite" --defaults "$prefix/none.plist" --port 0 \
  > "$prefix/home-screen.out" 2>/dev/null &
server=$!
for _ in $(seq 100); do grep -q '^home-screen: ' "$prefix/home-screen.out" && break; sleep 0.1; done
address=$(sed -n 's/^home-screen: //p' "$prefix/home-screen.out")
content=$(python3 -c 'import sys, urllib.request; print(urllib.request.urlopen(sys.argv[1] + "api/content?lang=de").read().decode())' \
  "$address" 2>&1) || true
kill -TERM "$server"
wait "$server" || fail "home-screen ended with $?"
[[ "$content" == *'"title":"Abspielen"'* ]] || fail "home-screen answered: $content"

echo "installed programs run from $prefix"
