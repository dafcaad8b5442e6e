#!/usr/bin/env bash
# Tests of the release archives that scripts/release makes. One check per run:
#
#   package-tests.sh CHECK --release DIR --version V --work DIR
#
# DIR is the release build directory (scripts/release --build DIR): the archives in DIR/dist, the Linux
# build tree in DIR/linux. The work directory is emptied first and keeps what the check made. Checks:
#   archives           every archive and Debian package holds exactly the files of tests/package/expected,
#                      and every file of the .tar.gz (but its licence, changelog and README) is in exactly
#                      one Debian package; the packages' names, versions, Depends (tools, gateway and -dev
#                      on the runtime of the same version), shlibs, symbols, ldconfig trigger, no
#                      maintainer scripts, conffile, copyright (the LICENSE's text) and changelog; the DLL
#                      and dyx_host.exe carry version resources of the project's version; the binaries are
#                      stripped and name their debug files (checksums matching); DYXWNKV.so has the
#                      versioned SONAME and RUNPATH $ORIGIN/dyxwnkv, the stand-in libtarnel.so sits in
#                      that private folder; the links DYXWNKV.so and libdyxwnkv.so; no file holds a path
#                      of the build machine; the packaged programs print the version; DyxVersion.h's
#                      DYX_VERSION_HEX and DYX_VERSION_CHECK, pkg-config's and the CMake package's versions
#                      agree with it; the import libraries resolve _DyxMain@4 to the DLL's DyxMain (the MSVC
#                      one, DYXWNKV.lib, read back with llvm-readobj)
#   lintian            lintian reports no error and no warning on any Debian package, and every override
#                      the packages ship has a written reason and is used
#   example-cmake      builds examples/c-host through find_package(DyxKvDriver 7) against the runtime and
#                      -dev packages unpacked into a scratch root, against the unpacked .tar.gz and against
#                      the Linux build installed with cmake --install into a prefix, and runs it against the
#                      packaged simulator: describe, open, handshake, read, write, read back, close;
#                      find_package(DyxKvDriver 8) fails
#   example-pkgconfig  the same through pkg-config --cflags --libs dyxwnkv (the -dev package's dyxwnkv.pc,
#                      prefix=/usr, in the scratch root as a sysroot; the .tar.gz's, relocatable), and with
#                      plain -I and -ldyxwnkv
#   deb-tools          the tools package's dyx_host, unpacked with the runtime package, uses the runtime
#                      package's library (describe names it) and reads from the packaged simulator
#   archive-isolation  the unpacked .tar.gz's tools use the archive's own library and stand-in host
#                      library; a host that loads its own libtarnel.so first keeps it (the stand-in is never
#                      opened); and in a private mount namespace where /usr has the runtime package
#                      installed (an overlay, gone with the namespace) and a libtarnel.so on the system's
#                      library path, they still do, while a copy of the tree without its library takes the
#                      installed one (so the installed copy was there to be taken)
#   gateway            runs the unpacked .tar.gz's dyx_gateway and the gateway package's (unpacked with the
#                      runtime package), with no option naming a library, in front of the packaged
#                      simulator; each logs the library it loaded and serves a holding register to mbpoll
#   msvc-import-lib    a host compiled by clang for i686-pc-windows-msvc refers to _DyxMain@4 and links with
#                      lld-link against the zip's DYXWNKV.lib and nothing else, importing DyxMain from
#                      DYXWNKV.dll
#   example-wine       builds the zip's minimal TARNEL.DLL example with its documented command line, the
#                      example host against the zip's libDYXWNKV.dll.a and against DYXWNKV.lib, and the MSVC
#                      host above, and runs them under Wine with the DLL and that TARNEL.DLL (the simulator
#                      on COM1); the example TARNEL.DLL takes the driver's report; the zip's
#                      tools\dyx_host.exe runs as unpacked, with no --library, and away from the DLL names
#                      --library in its message
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
readonly ready_timeout_s=10

check=${1:-}
[ $# -gt 0 ] && shift
release="" version="" work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --release) release=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) echo "package-tests: unknown argument $1" >&2; exit 64 ;;
  esac
done
[ -n "$check" ] && [ -n "$release" ] && [ -n "$work" ] && [ -n "$version" ] || { sed -n '2,6p' "$0" >&2; exit 64; }
release=$(cd "$release" && pwd)
dist=$release/dist
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
major=${version%%.*}
readonly runtime_package=dyxwnkv$major
readonly deb_packages="$runtime_package dyxwnkv-dev dyxwnkv-tools dyx-gateway"
readonly same_version_dependency="$runtime_package (= $version)"

failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
pass() {
  echo "ok   $*"
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "package-tests $check: $failures failed"
    exit 1
  fi
  echo "package-tests $check: all passed"
  exit 0
}

only_one() {
  local pattern=$1 found
  found=$(find "$dist" -maxdepth 1 -name "$pattern" ! -name '*-debug*' | sort)
  [ "$(wc -l <<< "$found")" -eq 1 ] && [ -n "$found" ] ||
    { echo "package-tests: expected one $pattern in $dist, found: ${found:-none}" >&2; exit 1; }
  echo "$found"
}

# The Debian package PACKAGE of the release.
deb_of() {
  only_one "${1}_*.deb"
}

# The expected list of files of the Debian package PACKAGE.
deb_list() {
  case "$1" in
    "$runtime_package") echo deb-runtime.txt ;;
    dyxwnkv-dev) echo deb-dev.txt ;;
    dyxwnkv-tools) echo deb-tools.txt ;;
    dyx-gateway) echo deb-gateway.txt ;;
  esac
}

# unpack_debs ROOT PACKAGE...: the packages unpacked into ROOT, as dpkg would install them there.
unpack_debs() {
  local root=$1 package
  shift
  mkdir -p "$root"
  for package in "$@"; do
    dpkg-deb -x "$(deb_of "$package")" "$root"
  done
}

libdir() {
  awk -F= '/^CMAKE_INSTALL_LIBDIR:/ { print $2 }' "$release/linux/CMakeCache.txt"
}

# The sorted list of files and links in an unpacked tree.
tree_files() {
  (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
}

# The files of a list, each under PREFIX; @SYSCONFDIR@ is etc/, under PREFIX in a tree of its own (no
# PREFIX) and the system's /etc in a tree installed in /usr (PREFIX usr/).
expected_files() {
  local list=$1 prefix=$2 sysconfdir=etc
  [ -n "$prefix" ] && sysconfdir=../etc
  sed -e "s|@LIBDIR@|$(libdir)|" -e "s|@VERSION@|$version|" -e "s|@MAJOR@|$major|g" -e "s|@SYSCONFDIR@|$sysconfdir|" \
    -e "s|^|$prefix|" -e 's|^usr/\.\./||' "$here/expected/$list" | LC_ALL=C sort
}

compare_files() {
  local name=$1 tree=$2 list=$3 prefix=${4:-} difference
  if difference=$(diff <(expected_files "$list" "$prefix") <(tree_files "$tree")); then
    pass "$name holds exactly the files of expected/$list"
  else
    fail "$name differs from expected/$list (< expected only, > found only):"
    sed 's/^/       /' <<< "$difference"
  fi
}

# Unpacks an archive (tar.gz or zip) into DIR, the archive's single top directory taken off.
unpack() {
  local archive=$1 into=$2 top
  mkdir -p "$into.tmp"
  (cd "$into.tmp" && cmake -E tar xf "$archive")
  top=$(ls "$into.tmp")
  [ "$(wc -l <<< "$top")" -eq 1 ] || { fail "$(basename "$archive") has more than one top directory: $top"; }
  mv "$into.tmp/$top" "$into"
  rmdir "$into.tmp"
}

# CRC-32 of a file as objcopy --add-gnu-debuglink computes it (that of gzip's trailer).
crc32_of() {
  gzip -c < "$1" | tail -c8 | od -An -tx4 -N4 | tr -d ' '
}

# check_debuglink OBJCOPY BINARY DEBUG-FILE: stripped, and the link names the file with its checksum.
check_debuglink() {
  local objcopy=$1 binary=$2 debug=$3 section link_name link_crc
  section=$work/debuglink.bin
  rm -f "$section"
  if ! "$objcopy" --dump-section .gnu_debuglink="$section" "$binary" "$work/discarded" 2> /dev/null ||
    ! [ -s "$section" ]; then
    fail "$(basename "$binary") has no .gnu_debuglink section"
    return
  fi
  link_name=$(tr '\0' '\n' < "$section" | sed -n 1p)
  link_crc=$(tail -c4 "$section" | od -An -tx4 | tr -d ' ')
  if [ "$link_name" != "$(basename "$debug")" ]; then
    fail "$(basename "$binary") links to debug file $link_name, expected $(basename "$debug")"
  elif [ ! -e "$debug" ]; then
    fail "$(basename "$binary"): its debug file $(basename "$debug") is not in the debug archive"
  elif [ "$link_crc" != "$(crc32_of "$debug")" ]; then
    fail "$(basename "$binary"): the checksum in its debug link does not match $(basename "$debug")"
  else
    pass "$(basename "$binary") is linked to $(basename "$debug") with a matching checksum"
  fi
}

# check_service ROOT: the gateway's unit in an unpacked .deb runs the package's gateway on the
# configuration the package installs, restarts it on failure, reloads it with SIGHUP and confines it;
# systemd-analyze verify accepts it (a copy whose program is the unpacked one, which verify checks is
# there); and the configuration the package installs passes --check-config.
check_service() {
  local root=$1 unit=$1/usr/lib/systemd/system/dyx_gateway.service output setting
  [ -f "$unit" ] || { fail "the gateway package has no dyx_gateway.service"; return; }
  command -v systemd-analyze > /dev/null || { fail "systemd-analyze is not installed (scripts/install-deps package)"; return; }
  mkdir -p "$work/unit"
  sed "s|=/usr/bin/dyx_gateway |=$root/usr/bin/dyx_gateway |" "$unit" > "$work/unit/dyx_gateway.service"
  if output=$(systemd-analyze verify --man=no "$work/unit/dyx_gateway.service" 2>&1); then
    pass "systemd-analyze verify accepts dyx_gateway.service"
  else
    fail "systemd-analyze verify refuses dyx_gateway.service:"
    sed 's/^/       /' <<< "$output"
  fi
  # shellcheck disable=SC2016 # $MAINPID is systemd's
  for setting in 'ExecStart=/usr/bin/dyx_gateway --config /etc/dyx/dyx_gateway.toml' 'ExecReload=/bin/kill -HUP $MAINPID' \
    Restart=on-failure SupplementaryGroups=dialout NoNewPrivileges=yes ProtectSystem=strict PrivateTmp=yes ProtectHome=yes; do
    grep -qxF -- "$setting" "$unit" || fail "dyx_gateway.service lacks $setting"
  done
  "$root/usr/bin/dyx_gateway" --check-config "$root/etc/dyx/dyx_gateway.toml" > "$work/check-config.out" 2>&1 &&
    pass "the packaged configuration passes --check-config: $(cat "$work/check-config.out")" ||
    fail "the packaged configuration fails --check-config: $(cat "$work/check-config.out")"
}

check_no_build_paths() {
  local name=$1 tree=$2 found
  found=$(grep -rlF -e "$source_dir" -e "$release" "$tree" || true)
  if [ -n "$found" ]; then
    fail "$name: files hold a path of the build machine ($source_dir or $release): $(echo $found)"
  else
    pass "$name: no file holds a path of the source or build tree"
  fi
}

# check_deb_control PACKAGE ROOT: the package's control fields and control files, and its Debian
# documents in ROOT (where it is unpacked).
check_deb_control() {
  local package=$1 root=$2 deb control_files maintainer depends changelog_line trailer
  deb=$(deb_of "$package")
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] && [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] &&
    [ "$(dpkg-deb -f "$deb" Source)" = dyxwnkv ] && pass "$package: version $version, source dyxwnkv" ||
    fail "$package: Package [$(dpkg-deb -f "$deb" Package)], Version [$(dpkg-deb -f "$deb" Version)], Source [$(dpkg-deb -f "$deb" Source)]"
  maintainer=$(dpkg-deb -f "$deb" Maintainer)
  if grep -qE '^[^<>]+ <[^@<>]+@[^@<>.]+\.[^@<>]+>$' <<< "$maintainer" && ! grep -qiE 'localhost|example\.(com|org)' <<< "$maintainer"; then
    pass "$package: maintainer $maintainer"
  else
    fail "$package: the maintainer [$maintainer] is no name and mail address"
  fi
  depends=$(dpkg-deb -f "$deb" Depends)
  if [ "$package" = "$runtime_package" ]; then
    grep -qE '(^|, )libc6 \(>= [0-9.]+\)' <<< "$depends" && ! grep -q dyxwnkv <<< "$depends" &&
      pass "$package depends on the libraries it links: $depends" || fail "$package depends on [$depends]"
  else
    grep -qF -- "$same_version_dependency" <<< "$depends" &&
      pass "$package depends on the runtime of the same version: $same_version_dependency" ||
      fail "$package depends on [$depends], not on $same_version_dependency"
  fi

  # Control files: no maintainer scripts anywhere (the runtime's ldconfig is a trigger); the runtime's
  # shlibs, symbols and trigger; the gateway's conffile.
  control_files=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | LC_ALL=C sort | tr '\n' ' ')
  local expected_control="control md5sums "
  case "$package" in
    "$runtime_package") expected_control="control md5sums shlibs symbols triggers " ;;
    dyx-gateway) expected_control="conffiles control md5sums " ;;
  esac
  [ "$control_files" = "$expected_control" ] && pass "$package: control files $control_files(no maintainer scripts)" ||
    fail "$package: control files [$control_files], expected [$expected_control]"
  case "$package" in
    "$runtime_package")
      local shlibs symbols triggers
      shlibs=$(dpkg-deb -I "$deb" shlibs 2> /dev/null) || true
      [ "$shlibs" = "DYXWNKV $major $runtime_package (>= $version)" ] && pass "$package: shlibs $shlibs" ||
        fail "$package: shlibs [$shlibs]"
      symbols=$(dpkg-deb -I "$deb" symbols 2> /dev/null) || true
      [ "$(sed -n 1p <<< "$symbols")" = "DYXWNKV.so.$major $runtime_package #MINVER#" ] &&
        grep -qxF ' DyxMain@Base 7.0.0' <<< "$symbols" && pass "$package: symbols file of DYXWNKV.so.$major with DyxMain" ||
        fail "$package: symbols [$symbols]"
      triggers=$(dpkg-deb -I "$deb" triggers 2> /dev/null) || true
      [ "$triggers" = "activate-noawait ldconfig" ] && pass "$package: trigger $triggers" || fail "$package: triggers [$triggers]"
      ;;
    dyx-gateway)
      local conffiles
      conffiles=$(dpkg-deb -I "$deb" conffiles 2> /dev/null) || true
      [ "$conffiles" = /etc/dyx/dyx_gateway.toml ] && pass "$package: conffile $conffiles" ||
        fail "$package: conffiles [$conffiles], expected /etc/dyx/dyx_gateway.toml"
      ;;
  esac

  # The machine-readable copyright file with the licence's text, and the Debian changelog of this
  # version signed by the maintainer.
  local doc=$root/usr/share/doc/$package
  if head -1 "$doc/copyright" | grep -qxF 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' &&
    diff -q <(sed -n '/^Permission is hereby/,$p' "$source_dir/LICENSE") \
      <(awk '/^License: Expat$/ { n++; next } n == 2' "$doc/copyright" | sed 's/^ //; s/^\.$//') > /dev/null; then
    pass "$package: copyright file in the machine-readable format, with the text of LICENSE"
  else
    fail "$package: copyright file not in the machine-readable format or without the text of LICENSE"
  fi
  changelog_line=$(zcat "$doc/changelog.gz" | sed -n 1p) || true
  trailer=$(zcat "$doc/changelog.gz" | grep '^ -- ' | head -1) || true
  [ "$changelog_line" = "dyxwnkv ($version) unstable; urgency=medium" ] && [[ "$trailer" == " -- $maintainer  "* ]] &&
    pass "$package: changelog.gz of $version by $maintainer" ||
    fail "$package: changelog.gz starts [$changelog_line], signed [$trailer]"
}

check_archives() {
  local tgz zip linux_tree windows_tree linux_debug windows_debug lib so rc package
  tgz=$(only_one '*.tar.gz')
  zip=$(only_one '*-win32.zip')
  lib=$(libdir)

  linux_tree=$work/linux
  unpack "$tgz" "$linux_tree"
  compare_files "$(basename "$tgz")" "$linux_tree" linux.txt
  linux_debug=$work/linux-debug
  unpack "${tgz%.tar.gz}-debug.tar.gz" "$linux_debug"
  compare_files "$(basename "${tgz%.tar.gz}")-debug.tar.gz" "$linux_debug" linux-debug.txt

  # The Debian packages: exactly these four, each with its files; together they hold every file of the
  # .tar.gz but its licence, changelog and README (which the packages' copyright and changelog replace).
  local debs found_packages
  debs=$(find "$dist" -maxdepth 1 -name '*.deb' | sort)
  found_packages=$(for deb in $debs; do dpkg-deb -f "$deb" Package; done | sort | tr '\n' ' ')
  [ "$found_packages" = "$(tr ' ' '\n' <<< "$deb_packages" | sort | tr '\n' ' ')" ] &&
    pass "Debian packages: $found_packages" || fail "Debian packages: [$found_packages], expected $deb_packages"
  : > "$work/deb-files"
  for package in $deb_packages; do
    unpack_debs "$work/deb/$package" "$package"
    compare_files "$(basename "$(deb_of "$package")")" "$work/deb/$package" "$(deb_list "$package")" usr/
    check_deb_control "$package" "$work/deb/$package"
    tree_files "$work/deb/$package" | grep -vE '^usr/share/(doc|lintian)/' >> "$work/deb-files"
  done
  local spread
  spread=$(diff <(tree_files "$linux_tree" | grep -v '^share/doc/dyxwnkv/' | sed -e 's|^etc/|../etc/|' -e 's|^|usr/|' -e 's|^usr/\.\./||' | LC_ALL=C sort) \
    <(LC_ALL=C sort "$work/deb-files")) &&
    pass "every file of the .tar.gz but its documents is in exactly one Debian package" ||
    { fail "the Debian packages do not hold the .tar.gz's files once each (< .tar.gz only, > packages only or twice):"; sed 's/^/       /' <<< "$spread"; }
  check_service "$work/deb/dyx-gateway"

  windows_tree=$work/windows
  unpack "$zip" "$windows_tree"
  compare_files "$(basename "$zip")" "$windows_tree" windows.txt
  windows_debug=$work/windows-debug
  unpack "${zip%.zip}-debug.zip" "$windows_debug"
  compare_files "$(basename "${zip%.zip}")-debug.zip" "$windows_debug" windows-debug.txt

  # The Linux library: versioned SONAME, its private folder alone in RUNPATH, the stand-in host library
  # in that folder, the links hosts load it by and programs link it by.
  so=$linux_tree/$lib/DYXWNKV.so.$version
  local dynamic soname runpath
  dynamic=$(readelf -d "$so")
  soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<< "$dynamic")
  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<< "$dynamic")
  [ "$soname" = "DYXWNKV.so.$major" ] && pass "SONAME $soname" || fail "SONAME is [$soname], expected DYXWNKV.so.$major"
  # shellcheck disable=SC2016 # $ORIGIN is literal
  [ "$runpath" = '$ORIGIN/dyxwnkv' ] && pass "RUNPATH \$ORIGIN/dyxwnkv" ||
    fail "RUNPATH is [$runpath], expected \$ORIGIN/dyxwnkv alone"
  grep -q '(RPATH)' <<< "$dynamic" && fail "DYXWNKV.so also has an RPATH entry" || true
  grep -qF 'Shared library: [libtarnel.so]' <<< "$dynamic" && [ -f "$linux_tree/$lib/dyxwnkv/libtarnel.so" ] &&
    [ ! -e "$linux_tree/$lib/libtarnel.so" ] &&
    pass "DYXWNKV.so needs libtarnel.so, which is in the private folder $lib/dyxwnkv only" ||
    fail "libtarnel.so is not where DYXWNKV.so's RUNPATH finds it, or also on the public library path"
  dynamic=$(readelf -d "$linux_tree/$lib/dyxwnkv/libtarnel.so")
  grep -qF 'Library soname: [libtarnel.so]' <<< "$dynamic" && ! grep -qE '\((RPATH|RUNPATH)\)' <<< "$dynamic" &&
    pass "the stand-in libtarnel.so has the SONAME the driver needs and no search path" ||
    fail "the stand-in libtarnel.so's SONAME or search path is wrong"
  [ "$(readlink "$linux_tree/$lib/DYXWNKV.so")" = "DYXWNKV.so.$major" ] &&
    [ "$(readlink "$linux_tree/$lib/DYXWNKV.so.$major")" = "DYXWNKV.so.$version" ] &&
    pass "DYXWNKV.so -> DYXWNKV.so.$major -> DYXWNKV.so.$version" || fail "the library's links are wrong"
  [ "$(readlink "$linux_tree/$lib/libdyxwnkv.so")" = "DYXWNKV.so.$major" ] &&
    pass "the development link libdyxwnkv.so -> DYXWNKV.so.$major" || fail "libdyxwnkv.so is no link to DYXWNKV.so.$major"
  local exports
  exports=$(nm -D --defined-only "$so" | awk '$2 == "T" { print $3 }')
  [ "$exports" = DyxMain ] && pass "DYXWNKV.so exports DyxMain alone" || fail "DYXWNKV.so exports [$(echo $exports)]"
  for binary in "$lib/DYXWNKV.so.$version" "$lib/dyxwnkv/libtarnel.so" bin/dyx_host bin/kv_simulator bin/dyx_gateway; do
    if readelf -S "$linux_tree/$binary" | grep -qE '\.debug_|\.symtab|\.comment'; then
      fail "$binary is not stripped"
    fi
    check_debuglink objcopy "$linux_tree/$binary" "$linux_debug/$binary.debug"
  done
  check_no_build_paths "$(basename "$tgz")" "$linux_tree"
  for package in $deb_packages; do
    check_no_build_paths "$(basename "$(deb_of "$package")")" "$work/deb/$package"
  done
  check_no_build_paths "$(basename "$zip")" "$windows_tree"

  local printed
  printed=$("$linux_tree/bin/dyx_host" --version)
  [ "$printed" = "dyx_host $version" ] && pass "dyx_host --version: $printed" || fail "dyx_host --version printed [$printed]"
  printed=$("$linux_tree/bin/kv_simulator" --version)
  [ "$printed" = "kv_simulator $version" ] && pass "kv_simulator --version: $printed" ||
    fail "kv_simulator --version printed [$printed]"
  printed=$("$linux_tree/bin/dyx_gateway" --version)
  [ "$printed" = "dyx_gateway $version" ] && pass "dyx_gateway --version: $printed" ||
    fail "dyx_gateway --version printed [$printed]"

  # The manual pages (compressed, as Debian wants them) name every option of the programs' --help, and
  # the version.
  local program option missing page
  for page in man1/dyx_host.1 man1/kv_simulator.1 man8/dyx_gateway.8; do
    program=$(basename "${page%.*}")
    zcat "$linux_tree/share/man/$page.gz" > "$work/$program.man" || fail "share/man/$page.gz is no gzip file"
    missing=""
    for option in $("$linux_tree/bin/$program" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
      grep -qF -- "${option//-/\\-}" "$work/$program.man" || missing+=" $option"
    done
    [ -z "$missing" ] && pass "the manual page of $program names every option of its --help" ||
      fail "the manual page of $program lacks$missing"
    grep -q "\"DYXWNKV $version\"" "$work/$program.man" || fail "the manual page of $program is not of $version"
  done

  check_versions "$linux_tree" "$windows_tree"

  # The Windows binaries: the version resource read back from the files, the DLL's exports and
  # imports as the binary check wants them (that check needs symbols, so it runs on the build's
  # unstripped DLL; these are the parts that hold without them).
  local dll=$windows_tree/DYXWNKV.dll headers
  for pair in "DYXWNKV.dll|DYXWNKV|VFT_DLL" "tools/dyx_host.exe|dyx_host|VFT_APP"; do
    IFS='|' read -r file internal type <<< "$pair"
    rc=$(i686-w64-mingw32-windres -i "$windows_tree/$file" -O rc 2> /dev/null | tr -d '\r') || rc=""
    local resource_ok=true
    for wanted in "FILEVERSION ${version//./, }, 0" "PRODUCTVERSION ${version//./, }, 0" \
      "VALUE \"FileVersion\", \"$version.0\"" "VALUE \"ProductVersion\", \"$version.0\"" \
      "VALUE \"OriginalFilename\", \"$(basename "$file")\"" "VALUE \"InternalName\", \"$internal\"" \
      "VALUE \"FileDescription\", \"" "VALUE \"LegalCopyright\", \"Copyright (c) " "MIT licence"; do
      grep -qF -- "$wanted" <<< "$rc" || { fail "$file: the version resource lacks [$wanted]"; resource_ok=false; }
    done
    $resource_ok && pass "$file: version resource $version.0, OriginalFilename $(basename "$file"), MIT licence ($type)"
    if i686-w64-mingw32-objdump -h "$windows_tree/$file" | grep -qE '\.debug_'; then fail "$file is not stripped"; fi
    check_debuglink i686-w64-mingw32-objcopy "$windows_tree/$file" "$windows_debug/$file.debug"
  done
  headers=$(i686-w64-mingw32-objdump -p "$dll")
  local dll_exports dll_imports
  dll_exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ { table = 1; next } table && /^\t\[ *[0-9]+\]/ { print $NF; next } table && NF == 0 { table = 0 }' <<< "$headers")
  [ "$dll_exports" = DyxMain ] && pass "DYXWNKV.dll exports DyxMain alone" || fail "DYXWNKV.dll exports [$(echo $dll_exports)]"
  dll_imports=$(awk '/^\tDLL Name:/ { print tolower($3) }' <<< "$headers" | sort | tr '\n' ' ')
  [ "$dll_imports" = "kernel32.dll msvcrt.dll tarnel.dll " ] && pass "DYXWNKV.dll imports from KERNEL32, msvcrt and TARNEL.DLL" ||
    fail "DYXWNKV.dll imports from [$dll_imports]"

  # The MinGW import library resolves the stdcall declaration and the plain name, both as the DLL's DyxMain.
  local symbols
  symbols=$(i686-w64-mingw32-nm "$windows_tree/libDYXWNKV.dll.a" | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')
  [ "$symbols" = "_DyxMain _DyxMain@4 " ] && pass "the MinGW import library defines _DyxMain@4 and _DyxMain" ||
    fail "the MinGW import library defines [$symbols]"
  check_msvc_import_library "$windows_tree/DYXWNKV.lib" "$dll_exports"
  grep -q "DyxMain = DyxMain@4" "$windows_tree/DYXWNKV.def" && pass "DYXWNKV.def is the one the DLL is linked with" ||
    fail "DYXWNKV.def is not the DLL's definition file"
  finish
}

# check_versions LINUX-TREE WINDOWS-TREE: DyxVersion.h's macros (compiled against the header of each
# archive), the pkg-config module's and the CMake package's versions are project(VERSION)'s.
check_versions() {
  local linux_tree=$1 windows_tree=$2 lib minor patch hex next_patch tree
  lib=$(libdir)
  IFS=. read -r _ minor patch <<< "$version"
  hex=$(printf '0x%02x%02x%02x' "$major" "$minor" "$patch")
  next_patch=$((patch + 1))
  cat > "$work/version-check.c" << EOF
#include <DyxVersion.h>
_Static_assert(DYX_VERSION_HEX == $hex, "DYX_VERSION_HEX is $hex for $version");
_Static_assert(DYX_VERSION_HEX == DYX_VERSION_ENCODE(DYX_VERSION_MAJOR, DYX_VERSION_MINOR, DYX_VERSION_PATCH),
               "DYX_VERSION_HEX agrees with the parts");
_Static_assert(DYX_VERSION_CHECK($major, $minor, $patch), "this version passes its own check");
_Static_assert(DYX_VERSION_CHECK($major, 0, 0), "a later version passes the check of its major version");
_Static_assert(DYX_VERSION_CHECK($((major - 1)), 255, 255), "a later major version passes");
_Static_assert(!DYX_VERSION_CHECK($major, $minor, $next_patch), "the next patch fails");
_Static_assert(!DYX_VERSION_CHECK($major, $((minor + 1)), 0), "the next minor version fails");
_Static_assert(!DYX_VERSION_CHECK($((major + 1)), 0, 0), "the next major version fails");
#if !DYX_VERSION_CHECK($major, $minor, $patch) || DYX_VERSION_CHECK($major, $minor, $next_patch)
#error "DYX_VERSION_CHECK does not work in #if"
#endif
EOF
  for tree in "$linux_tree/include/dyxwnkv" "$windows_tree/include"; do
    if cc -std=c11 -Wall -Werror -fsyntax-only -I"$tree" "$work/version-check.c" > "$work/version-check.log" 2>&1; then
      pass "DyxVersion.h (${tree#"$work"/}): DYX_VERSION_HEX $hex, DYX_VERSION_CHECK true up to $version and false after it"
    else
      fail "DyxVersion.h (${tree#"$work"/}) fails the version checks:"
      sed 's/^/       /' "$work/version-check.log"
    fi
  done
  local pc_version cflags libs include_dir library_dir
  pc_version=$(PKG_CONFIG_PATH="$linux_tree/$lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --modversion dyxwnkv)
  cflags=$(PKG_CONFIG_PATH="$linux_tree/$lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --cflags dyxwnkv)
  libs=$(PKG_CONFIG_PATH="$linux_tree/$lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent pkg-config --libs dyxwnkv)
  [ "$pc_version" = "$version" ] && pass "pkg-config --modversion dyxwnkv: $pc_version" ||
    fail "pkg-config --modversion dyxwnkv: [$pc_version]"
  include_dir=$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^-I/) print substr($i, 3) }' <<< "$cflags")
  library_dir=$(awk '{ for (i = 1; i <= NF; i++) if ($i ~ /^-L/) print substr($i, 3) }' <<< "$libs")
  [ -d "$include_dir" ] && [ "$(cd "$include_dir" && pwd -P)" = "$(cd "$linux_tree/include/dyxwnkv" && pwd -P)" ] &&
    [ -d "$library_dir" ] && [ "$(cd "$library_dir" && pwd -P)" = "$(cd "$linux_tree/$lib" && pwd -P)" ] &&
    grep -qw -- -ldyxwnkv <<< "$libs" && ! grep -q -- '-l:' <<< "$libs" &&
    pass "pkg-config, relocated with the tree: $cflags $libs" || fail "pkg-config gives [$cflags] [$libs]"
  # shellcheck disable=SC2016 # the .pc file's own variables
  grep -qxF 'libdir=${prefix}/'"$lib" "$linux_tree/$lib/pkgconfig/dyxwnkv.pc" &&
    grep -qxF 'includedir=${prefix}/include' "$linux_tree/$lib/pkgconfig/dyxwnkv.pc" &&
    pass "dyxwnkv.pc: libdir and includedir relative to \${prefix}" || fail "dyxwnkv.pc's libdir or includedir is not under \${prefix}"
  grep -qF "set(PACKAGE_VERSION \"$version\")" "$linux_tree/$lib/cmake/DyxKvDriver/DyxKvDriverConfigVersion.cmake" &&
    pass "the CMake package's version is $version" || fail "the CMake package's version is not $version"
}

# check_msvc_import_library LIB EXPORT: the import library for Microsoft's linker, read back: its
# members all import from DYXWNKV.dll, it defines _DyxMain@4 (the header's stdcall declaration) and
# _DyxMain, and each imports the DLL's export EXPORT by the name the member's name type makes of it
# (undecorate: _DyxMain@4 -> DyxMain; noprefix: _DyxMain -> DyxMain; name: as it stands).
check_msvc_import_library() {
  local lib=$1 export_name=$2 readobj members imports symbol name_type imported symbols=""
  readobj=$(command -v llvm-readobj || command -v llvm-readobj-14 || true)
  [ -n "$readobj" ] || { fail "llvm-readobj is not installed (scripts/install-deps package)"; return; }
  [ -f "$lib" ] || { fail "the zip has no DYXWNKV.lib"; return; }
  members=$(llvm-ar t "$lib" 2> /dev/null | sort -u | tr '\n' ' ') || members=""
  [ "$members" = "DYXWNKV.dll " ] && pass "DYXWNKV.lib: every member is of DYXWNKV.dll" ||
    fail "DYXWNKV.lib's members are [$members]"
  imports=$("$readobj" "$lib" | awk '
    /^File: / { file = $2 }
    /^Format: COFF-import-file/ { import = 1; next }
    /^Format: / { import = 0 }
    import && /^Name type: / { type = $3 }
    import && /^Symbol: / && $2 !~ /^__imp_/ { print file, $2, type }')
  [ -n "$imports" ] || { fail "DYXWNKV.lib has no import members"; return; }
  while read -r file symbol name_type; do
    case "$name_type" in
      undecorate) imported=${symbol#[_@?]}; imported=${imported%%@*} ;;
      noprefix) imported=${symbol#[_@?]} ;;
      name) imported=$symbol ;;
      *) imported="(name type $name_type)" ;;
    esac
    symbols+="$symbol "
    if [ "$file" = DYXWNKV.dll ] && [ "$imported" = "$export_name" ]; then
      pass "DYXWNKV.lib: $symbol ($name_type) imports $imported from $file"
    else
      fail "DYXWNKV.lib: $symbol ($name_type) imports $imported from $file, not $export_name from DYXWNKV.dll"
    fi
  done <<< "$imports"
  [ "$(tr ' ' '\n' <<< "$symbols" | grep -v '^$' | sort | tr '\n' ' ')" = "_DyxMain _DyxMain@4 " ] &&
    pass "DYXWNKV.lib defines _DyxMain@4 and _DyxMain" || fail "DYXWNKV.lib defines [$symbols]"
}

# start_simulator PROGRAM: starts the simulator with DM0100=1234 and sets simulator_pid and device.
simulator_pid=""
device=""
start_simulator() {
  local ready_fd ready_line
  exec {ready_fd}< <(exec "$1" --set DM0100=1234 --log "$work/transcript.log" 2> "$work/simulator.err")
  simulator_pid=$!
  if ! read -r -t "$ready_timeout_s" -u "$ready_fd" ready_line || [ "${ready_line%% *}" != READY ]; then
    echo "package-tests: the simulator did not get ready:" >&2
    cat "$work/simulator.err" >&2
    exit 1
  fi
  device=${ready_line#READY }
}
stop_simulator() {
  if [ -n "$simulator_pid" ]; then
    kill "$simulator_pid" 2> /dev/null || true
    wait "$simulator_pid" 2> /dev/null || true
    simulator_pid=""
  fi
}

# run_example NAME COMMAND...: runs the example host and checks its steps and exit status.
run_example() {
  local name=$1 output status=0
  shift
  output=$("$@" 2>&1 | tr -d '\r') || status=$?
  echo "$output" | sed 's/^/       /'
  local step missing=""
  for step in "describe +done" "open +done" "link handshake +done" "read +done" "DM\\\$0100 = 1234" \
    "write +done" "read back +done" "DM\\\$0100 = 4321" "close +done" "all steps done"; do
    grep -qE "^ *$step" <<< "$output" || missing+=" [$step]"
  done
  if [ "$status" -eq 0 ] && [ -z "$missing" ]; then
    pass "$name: describe, open, handshake, read, write, read back, close"
  else
    fail "$name: exit $status, missing:${missing:- nothing}"
    echo "       the simulator's transcript:"
    sed 's/^/       /' "$work/transcript.log" 2> /dev/null || true
  fi
}

# run_example_against_simulator NAME SIMULATOR COMMAND...: a fresh simulator (DM0100=1234) for one run
# of the example host, whose port is the last argument but the parity none.
run_example_against_simulator() {
  local name=$1 simulator=$2
  shift 2
  start_simulator "$simulator"
  run_example "$name" "$@" "$device" none
  stop_simulator
}

# describe_library PROGRAM [ARGUMENT...]: the file dyx_host describe says it loaded.
describe_library() {
  "$@" describe 2> "$work/describe.err" | sed -n 's/^Library: *//p'
}

# host_library_loaded COMMAND...: the libtarnel.so that the loader took for the driver library, from
# the loader's own account (LD_DEBUG=files), with links resolved.
host_library_loaded() {
  local loaded
  loaded=$(LD_DEBUG=files "$@" 2>&1 > /dev/null | sed -n 's/.*calling init: \(.*libtarnel\.so\)$/\1/p' | head -1)
  [ -n "$loaded" ] && readlink -f "$loaded"
}

example_cmake() {
  local root=$work/root linux_tree=$work/linux tgz lib
  lib=$(libdir)
  tgz=$(only_one '*.tar.gz')
  unpack_debs "$root" "$runtime_package" dyxwnkv-dev
  unpack_debs "$work/tools-root" "$runtime_package" dyxwnkv-tools
  unpack "$tgz" "$linux_tree"
  trap stop_simulator EXIT

  # Also installed from the release's build tree with cmake --install into a prefix of its own.
  cmake --install "$release/linux" --prefix "$work/prefix" > "$work/install.log"

  local from prefix build
  for from in deb tgz install; do
    case "$from" in
      deb) prefix=$root/usr ;;
      tgz) prefix=$linux_tree ;;
      install) prefix=$work/prefix ;;
    esac
    build=$work/build-$from
    if ! cmake -S "$source_dir/examples/c-host" -B "$build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS=-Werror \
      > "$work/configure-$from.log" 2>&1; then
      cat "$work/configure-$from.log"
      fail "the example did not configure against $prefix"
      continue
    fi
    grep -qF -- "-- DyxKvDriver $version from $prefix/$lib/cmake/DyxKvDriver" "$work/configure-$from.log" &&
      pass "find_package(DyxKvDriver 7) found version $version in $prefix/$lib/cmake/DyxKvDriver" ||
      fail "find_package(DyxKvDriver 7) did not find version $version in $prefix: $(grep DyxKvDriver "$work/configure-$from.log")"
    cmake --build "$build" > "$work/build-$from.log" 2>&1 ||
      { cat "$work/build-$from.log"; fail "the example did not build against $prefix"; continue; }
    pass "the example host built through find_package(DyxKvDriver 7) from $prefix (#include <DyxDriver.h>)"
    case "$from" in
      deb) run_example_against_simulator "example host (CMake package of the unpacked .debs)" \
        "$work/tools-root/usr/bin/kv_simulator" env LD_LIBRARY_PATH="$root/usr/$lib" "$build/dyx_example_host" ;;
      tgz) run_example_against_simulator "example host (CMake package of the unpacked .tar.gz)" \
        "$linux_tree/bin/kv_simulator" "$build/dyx_example_host" ;;
      install) run_example_against_simulator "example host (CMake package installed with cmake --install)" \
        "$prefix/bin/kv_simulator" "$build/dyx_example_host" ;;
    esac
  done

  # Another major version is not this package's.
  mkdir -p "$work/major-8"
  printf 'cmake_minimum_required(VERSION 3.16)\nproject(Major8 NONE)\nfind_package(DyxKvDriver 8 REQUIRED)\n' \
    > "$work/major-8/CMakeLists.txt"
  if cmake -S "$work/major-8" -B "$work/major-8/build" -DCMAKE_PREFIX_PATH="$root/usr" > "$work/major-8.log" 2>&1; then
    fail "find_package(DyxKvDriver 8) accepted version $version"
  else
    pass "find_package(DyxKvDriver 8) refuses version $version"
  fi
  stop_simulator
  finish
}

example_pkgconfig() {
  local root=$work/root lib needed
  lib=$(libdir)
  unpack_debs "$root" "$runtime_package" dyxwnkv-dev
  unpack_debs "$work/tools-root" "$runtime_package" dyxwnkv-tools
  trap stop_simulator EXIT

  # Through pkg-config: the -dev package's dyxwnkv.pc names the prefix /usr, as installed; in the scratch
  # root, pkg-config puts the root in front of its paths (PKG_CONFIG_SYSROOT_DIR), as for any staged
  # root. Installed, it gives plain -I/usr/include/dyxwnkv -ldyxwnkv.
  local pc=$root/usr/$lib/pkgconfig/dyxwnkv.pc plain
  grep -qx 'prefix=/usr' "$pc" && pass "dyxwnkv-dev's dyxwnkv.pc: prefix=/usr" || fail "dyxwnkv-dev's dyxwnkv.pc: $(grep '^prefix=' "$pc")"
  plain=$(PKG_CONFIG_LIBDIR="$root/usr/$lib/pkgconfig" pkg-config --cflags --libs dyxwnkv | xargs)
  [ "$plain" = "-I/usr/include/dyxwnkv -ldyxwnkv" ] && pass "installed, pkg-config --cflags --libs dyxwnkv: $plain" ||
    fail "installed, pkg-config --cflags --libs dyxwnkv would give [$plain]"
  mkdir -p "$work/build-pkgconfig"
  if (cd "$work/build-pkgconfig" && PKG_CONFIG_SYSROOT_DIR="$root" PKG_CONFIG_LIBDIR="$root/usr/$lib/pkgconfig" \
    make -f "$source_dir/examples/c-host/Makefile" CFLAGS="-O2 -Werror") > "$work/build-pkgconfig.log" 2>&1; then
    pass "the example host built through pkg-config --cflags --libs dyxwnkv: $(grep -o -- '-I[^ ]*dyxwnkv.*' "$work/build-pkgconfig.log" | head -1)"
    run_example_against_simulator "example host (pkg-config, unpacked .debs)" "$work/tools-root/usr/bin/kv_simulator" \
      env LD_LIBRARY_PATH="$root/usr/$lib" "$work/build-pkgconfig/dyx_example_host"
  else
    cat "$work/build-pkgconfig.log"
    fail "the example did not build through pkg-config"
  fi

  # The .tar.gz's dyxwnkv.pc finds its prefix from its own folder, wherever the archive is unpacked.
  local linux_tree=$work/linux
  unpack "$(only_one '*.tar.gz')" "$linux_tree"
  mkdir -p "$work/build-pkgconfig-tgz"
  if (cd "$work/build-pkgconfig-tgz" && PKG_CONFIG_LIBDIR="$linux_tree/$lib/pkgconfig" \
    make -f "$source_dir/examples/c-host/Makefile" CFLAGS="-O2 -Werror") > "$work/build-pkgconfig-tgz.log" 2>&1; then
    pass "the example host built through pkg-config from the unpacked .tar.gz"
    run_example_against_simulator "example host (pkg-config, unpacked .tar.gz)" "$linux_tree/bin/kv_simulator" \
      env LD_LIBRARY_PATH="$linux_tree/$lib" "$work/build-pkgconfig-tgz/dyx_example_host"
  else
    cat "$work/build-pkgconfig-tgz.log"
    fail "the example did not build through pkg-config from the unpacked .tar.gz"
  fi

  # With the flags any compiler and linker take: the header folder and -ldyxwnkv (the development link).
  mkdir -p "$work/build-plain"
  if cc -std=c99 -O2 -Wall -Wextra -Wpedantic -Werror -I"$root/usr/include/dyxwnkv" \
    "$source_dir/examples/c-host/host_example.c" -L"$root/usr/$lib" -ldyxwnkv -o "$work/build-plain/dyx_example_host" \
    > "$work/build-plain.log" 2>&1; then
    pass "the example host built with -I.../include/dyxwnkv -L... -ldyxwnkv"
    needed=$(readelf -d "$work/build-plain/dyx_example_host" | sed -n 's/.*(NEEDED).*\[\(DYXWNKV[^]]*\|libdyxwnkv[^]]*\)\]/\1/p')
    [ "$needed" = "DYXWNKV.so.$major" ] && pass "the example host needs DYXWNKV.so.$major, the SONAME" ||
      fail "the example host needs [$needed], not DYXWNKV.so.$major"
    run_example_against_simulator "example host (-ldyxwnkv)" "$work/tools-root/usr/bin/kv_simulator" \
      env LD_LIBRARY_PATH="$root/usr/$lib" "$work/build-plain/dyx_example_host"
  else
    cat "$work/build-plain.log"
    fail "the example did not build with -ldyxwnkv"
  fi
  stop_simulator
  finish
}

# The tools package's dyx_host with the runtime package beside it (as dpkg installs them under a root):
# it loads the runtime package's library, without being told, and reads from the packaged simulator.
check_deb_tools() {
  local root=$work/root lib loaded output
  lib=$(libdir)
  unpack_debs "$root" "$runtime_package" dyxwnkv-tools
  loaded=$(describe_library "$root/usr/bin/dyx_host")
  [ "$loaded" = "$(readlink -f "$root/usr/$lib/DYXWNKV.so.$version")" ] &&
    pass "dyxwnkv-tools' dyx_host describe: Library: $loaded (the runtime package's)" ||
    fail "dyxwnkv-tools' dyx_host loaded [$loaded]: $(cat "$work/describe.err")"
  loaded=$(host_library_loaded "$root/usr/bin/dyx_host" describe)
  [ "$loaded" = "$(readlink -f "$root/usr/$lib/dyxwnkv/libtarnel.so")" ] &&
    pass "the driver library took the runtime package's stand-in $loaded" || fail "the driver library took libtarnel.so [$loaded]"
  trap stop_simulator EXIT
  start_simulator "$root/usr/bin/kv_simulator"
  output=$("$root/usr/bin/dyx_host" read 'DM$0100' --port "$device" --parity none --timeout 500 2>&1) || true
  grep -qxF 'DM$0100 = 1234' <<< "$output" && pass "dyxwnkv-tools' dyx_host reads DM\$0100 = 1234 from kv_simulator" ||
    { fail "dyxwnkv-tools' dyx_host did not read DM\$0100:"; sed 's/^/       /' <<< "$output"; }
  stop_simulator

  # Without the runtime package (and none installed), it says how to name the library.
  if [ ! -e "/usr/$lib/DYXWNKV.so.$major" ]; then
    unpack_debs "$work/tools-only" dyxwnkv-tools
    output=$("$work/tools-only/usr/bin/dyx_host" describe 2>&1) && fail "dyx_host without a library succeeded" ||
      { grep -qF -- '--library' <<< "$output" && pass "without a library, dyx_host says: $output" ||
        fail "without a library, dyx_host does not suggest --library: $output"; }
  fi
  finish
}

# Inside a private mount namespace (see check_archive_isolation): /usr as it would be with the runtime
# package installed, and a libtarnel.so on the system's library path; the unpacked .tar.gz in
# ISOLATION_TREE still uses its own files.
check_isolation_inside() {
  local lib linux_tree=$ISOLATION_TREE ns=$work/ns loaded output
  lib=$(libdir)
  mkdir -p "$ns"
  mount -t tmpfs dyx-package-test "$ns"
  mkdir -p "$ns/root" "$ns/work"
  dpkg-deb -x "$(deb_of "$runtime_package")" "$ns/root"
  cp "$linux_tree/$lib/dyxwnkv/libtarnel.so" "$ns/root/usr/$lib/libtarnel.so"
  mount -t overlay dyx-package-test -o "lowerdir=/usr,upperdir=$ns/root/usr,workdir=$ns/work" /usr
  [ -f "/usr/$lib/DYXWNKV.so.$version" ] && [ -f "/usr/$lib/libtarnel.so" ] &&
    pass "in the namespace, /usr has $runtime_package installed and a libtarnel.so on the library path" ||
    { fail "the overlay does not show the installed copy"; finish; }

  # The control: a copy of the tree without its own library takes the installed one.
  cp -a "$linux_tree" "$work/without-library"
  rm -f "$work/without-library/$lib"/DYXWNKV.so*
  loaded=$(describe_library "$work/without-library/bin/dyx_host")
  [ "$loaded" = "/usr/$lib/DYXWNKV.so.$version" ] &&
    pass "a tree without its library takes the installed one: Library: $loaded" ||
    fail "a tree without its library loaded [$loaded], not the installed /usr/$lib/DYXWNKV.so.$version: $(cat "$work/describe.err")"

  loaded=$(describe_library "$linux_tree/bin/dyx_host")
  [ "$loaded" = "$(readlink -f "$linux_tree/$lib/DYXWNKV.so.$version")" ] &&
    pass "with a copy installed, the .tar.gz's dyx_host still loads its own: Library: $loaded" ||
    fail "with a copy installed, the .tar.gz's dyx_host loaded [$loaded]: $(cat "$work/describe.err")"
  loaded=$(host_library_loaded "$linux_tree/bin/dyx_host" describe)
  [ "$loaded" = "$(readlink -f "$linux_tree/$lib/dyxwnkv/libtarnel.so")" ] &&
    pass "and its driver library takes its own stand-in (RUNPATH before the system's path): $loaded" ||
    fail "its driver library took libtarnel.so [$loaded]"
  trap stop_simulator EXIT
  start_simulator "$linux_tree/bin/kv_simulator"
  output=$("$linux_tree/bin/dyx_host" read 'DM$0100' --port "$device" --parity none --timeout 500 2>&1) || true
  grep -qxF 'DM$0100 = 1234' <<< "$output" && pass "and reads DM\$0100 = 1234 from kv_simulator" ||
    { fail "the .tar.gz's dyx_host did not read DM\$0100:"; sed 's/^/       /' <<< "$output"; }
  stop_simulator
  finish
}

check_archive_isolation() {
  local tgz linux_tree=$work/linux lib loaded output
  lib=$(libdir)
  tgz=$(only_one '*.tar.gz')
  unpack "$tgz" "$linux_tree"
  [ -e "/usr/$lib/DYXWNKV.so.$major" ] && echo "note: this machine has /usr/$lib/DYXWNKV.so.$major installed"

  # As unpacked: its own library and stand-in.
  loaded=$(describe_library "$linux_tree/bin/dyx_host")
  [ "$loaded" = "$(readlink -f "$linux_tree/$lib/DYXWNKV.so.$version")" ] &&
    pass "the unpacked .tar.gz's dyx_host describe: Library: $loaded" ||
    fail "the unpacked .tar.gz's dyx_host loaded [$loaded]: $(cat "$work/describe.err")"
  loaded=$(host_library_loaded "$linux_tree/bin/dyx_host" describe)
  [ "$loaded" = "$(readlink -f "$linux_tree/$lib/dyxwnkv/libtarnel.so")" ] &&
    pass "its driver library takes the archive's stand-in $loaded" || fail "its driver library took libtarnel.so [$loaded]"

  # A real host's own libtarnel.so (SONAME libtarnel.so), loaded before the driver, takes the stand-in's
  # place: the loader reuses it for the driver's need and never opens the stand-in.
  mkdir -p "$work/real-host"
  printf '%s\n' '#include <stdio.h>' \
    'int TarnelErr(int level, const char* format, ...) { (void)format; return printf("level %d\n", level) < 0; }' \
    > "$work/real-host/tarnel.c"
  printf '%s\n' '#include <dlfcn.h>' '#include <stdio.h>' 'int main(int argc, char** argv) {' \
    '    (void)argc;' \
    '    if (!dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL) || !dlopen(argv[2], RTLD_NOW)) { puts(dlerror()); return 1; }' \
    '    return 0;' '}' > "$work/real-host/host.c"
  cc -shared -fPIC -Wl,-soname,libtarnel.so "$work/real-host/tarnel.c" -o "$work/real-host/libtarnel.so" &&
    cc "$work/real-host/host.c" -o "$work/real-host/host" -ldl
  loaded=$(LD_DEBUG=files "$work/real-host/host" "$work/real-host/libtarnel.so" "$linux_tree/$lib/DYXWNKV.so.$major" 2>&1 |
    sed -n 's/.*calling init: \(.*libtarnel\.so\)$/\1/p' | tr '\n' ' ')
  [ "$loaded" = "$work/real-host/libtarnel.so " ] &&
    pass "a host that loads its own libtarnel.so first keeps it: the driver library never takes the stand-in" ||
    fail "with the host's own libtarnel.so loaded first, the loader took [$loaded]"

  # With a copy installed: in a mount namespace of its own, so that nothing of the machine changes.
  local unshare_options=(-m --propagation private)
  [ "$(id -u)" = 0 ] || unshare_options=(-r "${unshare_options[@]}")
  if ! unshare "${unshare_options[@]}" true 2> /dev/null; then
    fail "cannot make a private mount namespace (unshare ${unshare_options[*]}): the test with an installed copy needs one"
    finish
  fi
  if ISOLATION_TREE=$linux_tree unshare "${unshare_options[@]}" bash "$0" isolation-inside --release "$release" \
    --version "$version" --work "$work/inside" > "$work/inside.log" 2>&1; then
    sed 's/^/  /' "$work/inside.log"
  else
    sed 's/^/  /' "$work/inside.log"
    fail "with a copy installed (in a private mount namespace), the .tar.gz's tools did not keep to their own files"
  fi
  finish
}

# start_gateway PROGRAM ARGUMENT...: starts the gateway listening on a free port of 127.0.0.1 and sets
# gateway_pid and gateway_port from its LISTENING line.
gateway_pid=""
gateway_port=""
start_gateway() {
  local ready_fd ready_line
  exec {ready_fd}< <(exec "$@" --listen 127.0.0.1:0 2> "$work/gateway.err")
  gateway_pid=$!
  if ! read -r -t "$ready_timeout_s" -u "$ready_fd" ready_line || [ "${ready_line%% *}" != LISTENING ]; then
    fail "the gateway did not start: $(cat "$work/gateway.err")"
    return 1
  fi
  gateway_port=${ready_line##*:}
}
stop_gateway() {
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2> /dev/null || true
    wait "$gateway_pid" 2> /dev/null || true
    gateway_pid=""
  fi
}

# read_register_100 NAME: reads holding register 100 (DM0100) through the gateway with mbpoll.
read_register_100() {
  local name=$1 output
  command -v mbpoll > /dev/null || { fail "mbpoll is not installed (scripts/install-deps modbus)"; return; }
  output=$(mbpoll -m tcp -p "$gateway_port" -0 -1 -o 2 -t 4 -r 100 127.0.0.1 2>&1) || true
  if grep -qE '^\[100\]:[[:space:]]+1234$' <<< "$output"; then
    pass "$name: holding register 100 reads 1234 (DM0100)"
  else
    fail "$name: mbpoll did not read 1234:"
    sed 's/^/       /' <<< "$output"
    sed 's/^/       /' "$work/gateway.err"
  fi
}

# run_gateway NAME ROOT LIBRARY-FILE: the gateway in ROOT/bin (or ROOT/usr/bin), no library named, in
# front of a fresh simulator; it logs that it loaded LIBRARY-FILE and serves DM0100.
run_gateway() {
  local name=$1 bin=$2 simulator=$3 library=$4
  start_simulator "$simulator"
  if start_gateway "$bin/dyx_gateway" --port "$device" --parity none --timeout 100; then
    pass "$name found its driver library and listens on 127.0.0.1:$gateway_port"
    grep -qE "dyx_gateway: driver library $library\$" "$work/gateway.err" &&
      pass "$name logs: dyx_gateway: driver library $library" ||
      fail "$name does not log that it loaded $library: $(cat "$work/gateway.err")"
    read_register_100 "$name"
  fi
  stop_gateway
  stop_simulator
}

check_gateway() {
  local tgz linux_tree root=$work/root lib
  lib=$(libdir)
  tgz=$(only_one '*.tar.gz')
  linux_tree=$work/linux
  unpack "$tgz" "$linux_tree"
  unpack_debs "$root" "$runtime_package" dyx-gateway dyxwnkv-tools
  stop_all() {
    stop_gateway
    stop_simulator
  }
  trap stop_all EXIT
  run_gateway "the unpacked .tar.gz's gateway" "$linux_tree/bin" "$linux_tree/bin/kv_simulator" \
    "$(readlink -f "$linux_tree/$lib/DYXWNKV.so.$version")"
  run_gateway "dyx-gateway's gateway" "$root/usr/bin" "$root/usr/bin/kv_simulator" \
    "$(readlink -f "$root/usr/$lib/DYXWNKV.so.$version")"
  trap - EXIT
  finish
}

# check_lintian: lintian on every Debian package: no error, no warning; the overrides the packages ship
# each have a written reason (a comment above them) and are used.
check_lintian() {
  command -v lintian > /dev/null || { fail "lintian is not installed (scripts/install-deps package)"; finish; }
  local debs=() package output status=0 overrides line reason
  for package in $deb_packages; do debs+=("$(deb_of "$package")"); done
  # Every tag lintian has (info, experimental and pedantic ones too); the packages' overrides shown
  # apart (lintian counts an overridden warning it shows towards --fail-on).
  local options=(--display-info --display-experimental --pedantic)
  [ "$(id -u)" = 0 ] && options+=(--allow-root)
  output=$(lintian "${options[@]}" --fail-on 'error,warning' "${debs[@]}" 2>&1) || status=$?
  [ -z "$output" ] || sed 's/^/       /' <<< "$output"
  lintian "${options[@]}" --show-overrides "${debs[@]}" 2>&1 | grep -E '^(O|N): ' | sed 's/^/       /' || true
  if [ "$status" -eq 0 ] && ! grep -qE '^[EW]: ' <<< "$output"; then
    pass "lintian: no error and no warning on ${debs[*]##*/}"
  else
    fail "lintian (exit $status): $(grep -cE '^E: ' <<< "$output") errors, $(grep -cE '^W: ' <<< "$output") warnings"
  fi
  grep -qE '^[IWE]: .*(unused-override|mismatched-override)' <<< "$output" &&
    fail "lintian finds overrides that match nothing" || pass "every shipped lintian override is used"
  for package in $deb_packages; do
    unpack_debs "$work/deb/$package" "$package"
    overrides=$work/deb/$package/usr/share/lintian/overrides/$package
    [ -f "$overrides" ] || continue
    reason=""
    while IFS= read -r line; do
      case "$line" in
        '#'*) reason+=${line#\#} ;;
        '') reason="" ;;
        *)
          [ -n "${reason// /}" ] && pass "$package overrides [$line] with a reason" ||
            fail "$package overrides [$line] without a written reason"
          reason=""
          ;;
      esac
    done < "$overrides"
  done
  finish
}

# The MSVC host (tests/package/msvc_host.c) compiled by clang for the MSVC target and linked by lld-link
# against the zip's DYXWNKV.lib and a kernel32.lib made here, into DIR/msvc_host.exe.
build_msvc_host() {
  local windows=$1 into=$2 clang lld_link dlltool
  clang=$(command -v clang || true)
  lld_link=$(command -v lld-link || true)
  dlltool=$(command -v llvm-dlltool || command -v llvm-dlltool-14 || true)
  [ -n "$clang" ] && [ -n "$lld_link" ] && [ -n "$dlltool" ] ||
    { fail "clang, lld-link or llvm-dlltool is not installed (scripts/install-deps package)"; return 1; }
  mkdir -p "$into"
  "$clang" --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -O2 -Wall -Wextra -Werror -I"$windows/include" \
    -c "$here/msvc_host.c" -o "$into/msvc_host.obj" || { fail "clang did not compile the MSVC host"; return 1; }
  printf 'LIBRARY KERNEL32.dll\nEXPORTS\n    GetStdHandle@4\n    WriteFile@20\n    ExitProcess@4\n' > "$into/kernel32.def"
  "$dlltool" -m i386 -k -d "$into/kernel32.def" -l "$into/kernel32.lib"
  local undefined
  undefined=$(llvm-nm -u "$into/msvc_host.obj" | awk '{ print $NF }' | grep DyxMain || true)
  [ "$undefined" = "_DyxMain@4" ] && pass "DyxDriver.h's declaration, compiled for MSVC, refers to _DyxMain@4" ||
    fail "the MSVC host refers to [$undefined], not _DyxMain@4"
  if "$lld_link" /nologo /nodefaultlib /entry:Start /subsystem:console /machine:x86 "$into/msvc_host.obj" \
    "$windows/DYXWNKV.lib" "$into/kernel32.lib" /out:"$into/msvc_host.exe" > "$into/link.log" 2>&1; then
    pass "lld-link links the MSVC host against DYXWNKV.lib alone"
  else
    fail "lld-link does not link the MSVC host against DYXWNKV.lib:"
    sed 's/^/       /' "$into/link.log"
    return 1
  fi
  check_imports_dyxmain "the MSVC host" "$into/msvc_host.exe"
}

# check_imports_dyxmain NAME EXE: the program imports DyxMain, and nothing else, from DYXWNKV.dll.
check_imports_dyxmain() {
  local name=$1 exe=$2 imports
  imports=$(i686-w64-mingw32-objdump -p "$exe" |
    awk '/DLL Name:/ { library = $3; next } /^\tvma:/ { next } library == "DYXWNKV.dll" && NF >= 3 && $1 ~ /^[0-9a-f]+$/ { print $NF } NF == 0 { library = "" }' |
    sort -u | tr '\n' ' ')
  [ "$imports" = "DyxMain " ] && pass "$name imports DyxMain from DYXWNKV.dll" ||
    fail "$name imports [$imports] from DYXWNKV.dll"
}

check_msvc_import_lib() {
  local zip windows
  zip=$(only_one '*-win32.zip')
  windows=$work/windows
  unpack "$zip" "$windows"
  build_msvc_host "$windows" "$work/msvc" || true
  finish
}

# build_tarnel_example WINDOWS-TREE INTO: the zip's minimal TARNEL.DLL, built with the command line its
# source gives (from the zip's folder); it exports err alone and needs only KERNEL32 and msvcrt.
build_tarnel_example() {
  local windows=$1 into=$2 headers exports imports
  mkdir -p "$into"
  (cd "$windows" && i686-w64-mingw32-gcc -std=c99 -O2 -Wall -Wextra -Wpedantic -Werror -shared -static-libgcc -Iinclude \
    examples/TARNEL.c examples/TARNEL.def -o "$into/TARNEL.DLL") || { fail "the example TARNEL.DLL did not build"; return 1; }
  grep -qF 'i686-w64-mingw32-gcc -std=c99 -O2 -shared -static-libgcc -Iinclude examples/TARNEL.c' "$windows/examples/TARNEL.c" ||
    fail "examples/TARNEL.c does not give the command line built here"
  headers=$(i686-w64-mingw32-objdump -p "$into/TARNEL.DLL")
  exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ { table = 1; next } table && /^\t\[ *[0-9]+\]/ { print $NF; next } table && NF == 0 { table = 0 }' <<< "$headers")
  imports=$(awk '/^\tDLL Name:/ { print tolower($3) }' <<< "$headers" | sort | tr '\n' ' ')
  [ "$exports" = err ] && [ "$imports" = "kernel32.dll msvcrt.dll " ] &&
    pass "the example TARNEL.DLL exports err alone and imports from KERNEL32 and msvcrt only" ||
    fail "the example TARNEL.DLL exports [$(echo $exports)] and imports from [$imports]"
}

# Runs a Windows program under Wine with the simulator on COM1: wine_run_against_simulator NAME
# SIMULATOR DIR EXE ARGUMENT...; the port is the last argument but the parity none (for run_example).
windows_path() {
  printf 'Z:%s' "${1//\//\\}"
}
link_com1() {
  rm -f "$WINEPREFIX"/dosdevices/com*
  ln -s "$device" "$WINEPREFIX/dosdevices/com1"
}

example_wine() {
  local zip windows linux_tree tgz run=$work/run
  zip=$(only_one '*-win32.zip')
  tgz=$(only_one '*.tar.gz')
  windows=$work/windows
  unpack "$zip" "$windows"
  linux_tree=$work/linux
  unpack "$tgz" "$linux_tree"
  mkdir -p "$run"

  # The example host linked against each import library of the zip: the program imports DyxMain from
  # DYXWNKV.dll at load. GNU ld takes DYXWNKV.lib too (Microsoft's short import format).
  local import_library exe
  for import_library in libDYXWNKV.dll.a DYXWNKV.lib; do
    exe=$run/example-${import_library%%.*}.exe
    i686-w64-mingw32-gcc -std=c99 -O2 -Wall -Wextra -Wpedantic -Werror -I"$windows/include" \
      "$windows/examples/host_example.c" "$windows/$import_library" -o "$exe" ||
      { fail "the example host did not link against $import_library"; continue; }
    check_imports_dyxmain "the example host linked against $import_library" "$exe"
  done
  build_msvc_host "$windows" "$work/msvc" && cp "$work/msvc/msvc_host.exe" "$run/"
  # The example's folder as a host's: the driver, and a host library: the zip's minimal example.
  build_tarnel_example "$windows" "$run" || true
  cp "$windows/DYXWNKV.dll" "$run/"

  for tool in wine wineboot wineserver; do
    command -v "$tool" > /dev/null || { fail "$tool is not installed (tests/wine/install-wine-tools.sh)"; finish; }
  done
  export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  local server_pid=""
  stop_all() {
    stop_simulator
    if [ -n "$server_pid" ]; then
      wineserver -k 2> /dev/null || kill "$server_pid" 2> /dev/null || true
      wait "$server_pid" 2> /dev/null || true
    fi
  }
  trap stop_all EXIT
  wineboot -i > "$work/wineboot.log" 2>&1
  wineserver -w
  wineserver -f -p > "$work/wineserver.log" 2>&1 &
  server_pid=$!
  # Wine's device manager maps COM1 upwards to the machine's serial devices when the prefix's services
  # start: a first run (the example's usage message) starts them, then COM1 is pointed at the simulator.
  (cd "$run" && wine ./example-libDYXWNKV.exe > "$work/first-run.log" 2>&1) || true

  # Wine's messages go to a file: the services Wine starts keep the standard error they inherit open.
  for exe in example-libDYXWNKV.exe example-DYXWNKV.exe; do
    [ -f "$run/$exe" ] || continue
    start_simulator "$linux_tree/bin/kv_simulator"
    link_com1
    run_example "Windows example host ($exe) under Wine" bash -c 'cd "$1" && wine "./$2" COM1 none 2> "$3"' _ \
      "$run" "$exe" "$work/wine.err"
    stop_simulator
  done

  local output status
  if [ -f "$run/msvc_host.exe" ]; then
    status=0
    output=$(cd "$run" && wine ./msvc_host.exe 2> "$work/wine.err" | tr -d '\r') || status=$?
    [ "$status" -eq 0 ] && grep -qE '^describe: done, driver .+' <<< "$output" &&
      pass "the MSVC host (lld-link, DYXWNKV.lib) runs under Wine: $output" ||
      fail "the MSVC host under Wine: exit $status, [$output]"
  fi

  # The example TARNEL.DLL takes the driver's report of a port it cannot open (COM30: no device).
  (cd "$run" && wine ./example-libDYXWNKV.exe '\\.\COM30' none > "$work/no-port.out" 2> "$work/no-port.err") || true
  grep -qF 'TARNEL err level 32: DYX' "$work/no-port.err" && grep -qF 'Fail to open \\.\COM30' "$work/no-port.err" &&
    pass "the example TARNEL.DLL takes the driver's report: $(grep -m1 'TARNEL err' "$work/no-port.err" | tr -d '\r')" ||
    fail "the example TARNEL.DLL did not print the driver's report: $(tr -d '\r' < "$work/no-port.err")"

  # The zip's tools\dyx_host.exe as unpacked, run from another folder with no --library: the zip's DLL.
  status=0
  output=$(cd "$work" && wine "$windows/tools/dyx_host.exe" describe 2> "$work/wine.err" | tr -d '\r') || status=$?
  local expected_library
  expected_library=$(windows_path "$windows/DYXWNKV.dll")
  [ "$status" -eq 0 ] && grep -qxF "Library:     $expected_library" <<< "$output" &&
    pass "the zip's tools\\dyx_host.exe describe, as unpacked: Library: $expected_library" ||
    fail "the zip's tools\\dyx_host.exe describe: exit $status, [$(grep -E 'Library|dyx_host' <<< "$output")] $(tr -d '\r' < "$work/wine.err")"
  # Copied away from the DLL, it says how to name one.
  mkdir -p "$work/lonely"
  cp "$windows/tools/dyx_host.exe" "$windows/tools/TARNEL.DLL" "$work/lonely/"
  status=0
  (cd "$work" && wine "$work/lonely/dyx_host.exe" describe > /dev/null 2> "$work/lonely.err") || status=$?
  output=$(tr -d '\r' < "$work/lonely.err")
  [ "$status" -eq 69 ] && grep -qF -- '--library' <<< "$output" &&
    pass "tools\\dyx_host.exe with no DYXWNKV.dll above or beside it says: $output" ||
    fail "tools\\dyx_host.exe with no DYXWNKV.dll: exit $status, [$output]"

  start_simulator "$linux_tree/bin/kv_simulator"
  link_com1
  status=0
  output=$(cd "$work" && wine "$windows/tools/dyx_host.exe" read 'DM$0100' --port COM1 --parity none --timeout 500 \
    2> "$work/wine.err" | tr -d '\r') || status=$?
  [ "$status" -eq 0 ] && grep -qxF 'DM$0100 = 1234' <<< "$output" &&
    pass "the zip's tools\\dyx_host.exe reads DM\$0100 = 1234 through COM1" ||
    fail "the zip's tools\\dyx_host.exe read: exit $status, [$output] $(tr -d '\r' < "$work/wine.err")"
  stop_all
  trap - EXIT
  finish
}

case "$check" in
  archives) check_archives ;;
  lintian) check_lintian ;;
  gateway) check_gateway ;;
  deb-tools) check_deb_tools ;;
  archive-isolation) check_archive_isolation ;;
  isolation-inside) check_isolation_inside ;;
  example-cmake) example_cmake ;;
  example-pkgconfig) example_pkgconfig ;;
  msvc-import-lib) check_msvc_import_lib ;;
  example-wine) example_wine ;;
  *) echo "package-tests: unknown check $check" >&2; exit 64 ;;
esac
