#!/usr/bin/env bash
# Tests of the release archives that scripts/release makes. One check per run:
#
#   package-tests.sh archives          --release DIR --version V --work DIR
#   package-tests.sh example-cmake     --release DIR --work DIR
#   package-tests.sh example-pkgconfig --release DIR --work DIR
#   package-tests.sh example-wine      --release DIR --work DIR
#   package-tests.sh gateway           --release DIR --work DIR
#
# DIR is the release build directory (scripts/release --build DIR): the archives in DIR/dist, the Linux
# build tree in DIR/linux. The work directory is emptied first and keeps what the check made.
#   archives           every archive holds exactly the files of tests/package/expected; the DLL and
#                      dyx_host.exe carry version resources of the project's version; the binaries are
#                      stripped and name their debug files (checksums matching); DYXWNKV.so has the
#                      versioned SONAME and RUNPATH $ORIGIN; no file holds a path of the build machine;
#                      the packaged programs print the version
#   example-cmake      installs the Linux build into a temporary prefix with cmake --install, builds
#                      examples/c-host there through find_package(DyxKvDriver) and runs it against the
#                      packaged simulator: describe, open, handshake, read, write, read back, close
#   example-pkgconfig  unpacks the .deb into a temporary root, builds the example through pkg-config
#                      and runs it the same way
#   example-wine       cross-builds the example for Windows against the zip's import library (no run-time
#                      loading) and runs it under Wine against the simulator on COM1
#   gateway            runs the unpacked .tar.gz's dyx_gateway, with no option naming a library, in front of
#                      the packaged simulator and reads a holding register from it with mbpoll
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
[ -n "$check" ] && [ -n "$release" ] && [ -n "$work" ] || { sed -n '2,9p' "$0" >&2; exit 64; }
release=$(cd "$release" && pwd)
dist=$release/dist
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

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
}

only_one() {
  local pattern=$1 found
  found=$(find "$dist" -maxdepth 1 -name "$pattern" ! -name '*-debug*' | sort)
  [ "$(wc -l <<< "$found")" -eq 1 ] && [ -n "$found" ] ||
    { echo "package-tests: expected one $pattern in $dist, found: ${found:-none}" >&2; exit 1; }
  echo "$found"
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
  local list=$1 prefix=$2 major=${version%%.*} sysconfdir=etc
  [ -n "$prefix" ] && sysconfdir=../etc
  sed -e "s|@LIBDIR@|$(libdir)|" -e "s|@VERSION@|$version|" -e "s|@MAJOR@|$major|" -e "s|@SYSCONFDIR@|$sysconfdir|" \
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
  [ -f "$unit" ] || { fail "the .deb has no dyx_gateway.service"; return; }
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

check_archives() {
  [ -n "$version" ] || { echo "package-tests archives needs --version" >&2; exit 64; }
  local tgz deb zip linux_tree deb_tree windows_tree linux_debug windows_debug lib so rc
  tgz=$(only_one '*.tar.gz')
  deb=$(only_one '*.deb')
  zip=$(only_one '*-win32.zip')
  lib=$(libdir)

  linux_tree=$work/linux
  unpack "$tgz" "$linux_tree"
  compare_files "$(basename "$tgz")" "$linux_tree" linux.txt
  linux_debug=$work/linux-debug
  unpack "${tgz%.tar.gz}-debug.tar.gz" "$linux_debug"
  compare_files "$(basename "${tgz%.tar.gz}")-debug.tar.gz" "$linux_debug" linux-debug.txt

  deb_tree=$work/deb
  dpkg-deb -x "$deb" "$deb_tree"
  compare_files "$(basename "$deb")" "$deb_tree" linux.txt usr/
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] && pass "the .deb's version is $version" ||
    fail "the .deb's version is $(dpkg-deb -f "$deb" Version), expected $version"
  local conffiles
  conffiles=$(dpkg-deb -I "$deb" conffiles 2> /dev/null || true)
  [ "$conffiles" = /etc/dyx/dyx_gateway.toml ] && pass "the .deb's conffiles: $conffiles" ||
    fail "the .deb's conffiles are [$conffiles], expected /etc/dyx/dyx_gateway.toml"
  check_service "$deb_tree"

  windows_tree=$work/windows
  unpack "$zip" "$windows_tree"
  compare_files "$(basename "$zip")" "$windows_tree" windows.txt
  windows_debug=$work/windows-debug
  unpack "${zip%.zip}-debug.zip" "$windows_debug"
  compare_files "$(basename "${zip%.zip}")-debug.zip" "$windows_debug" windows-debug.txt

  # The Linux library: versioned SONAME, $ORIGIN alone in RUNPATH, the links hosts load it by.
  so=$linux_tree/$lib/DYXWNKV.so.$version
  local dynamic soname runpath
  dynamic=$(readelf -d "$so")
  soname=$(sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p' <<< "$dynamic")
  runpath=$(sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p' <<< "$dynamic")
  [ "$soname" = "DYXWNKV.so.${version%%.*}" ] && pass "SONAME $soname" ||
    fail "SONAME is [$soname], expected DYXWNKV.so.${version%%.*}"
  # shellcheck disable=SC2016 # $ORIGIN is literal
  [ "$runpath" = '$ORIGIN' ] && pass "RUNPATH \$ORIGIN" || fail "RUNPATH is [$runpath], expected \$ORIGIN alone"
  grep -q '(RPATH)' <<< "$dynamic" && fail "DYXWNKV.so also has an RPATH entry" || true
  [ "$(readlink "$linux_tree/$lib/DYXWNKV.so")" = "DYXWNKV.so.${version%%.*}" ] &&
    [ "$(readlink "$linux_tree/$lib/DYXWNKV.so.${version%%.*}")" = "DYXWNKV.so.$version" ] &&
    pass "DYXWNKV.so -> DYXWNKV.so.${version%%.*} -> DYXWNKV.so.$version" || fail "the library's links are wrong"
  local exports
  exports=$(nm -D --defined-only "$so" | awk '$2 == "T" { print $3 }')
  [ "$exports" = DyxMain ] && pass "DYXWNKV.so exports DyxMain alone" || fail "DYXWNKV.so exports [$(echo $exports)]"
  for binary in "$lib/DYXWNKV.so.$version" "$lib/libtarnel.so" bin/dyx_host bin/kv_simulator bin/dyx_gateway; do
    if readelf -S "$linux_tree/$binary" | grep -qE '\.debug_|\.symtab'; then
      fail "$binary is not stripped"
    fi
    check_debuglink objcopy "$linux_tree/$binary" "$linux_debug/$binary.debug"
  done
  check_no_build_paths "$(basename "$tgz")" "$linux_tree"
  check_no_build_paths "$(basename "$deb")" "$deb_tree"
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

  # The manual pages name every option of the programs' --help, and the version.
  local program option missing page
  for page in man1/dyx_host.1 man1/kv_simulator.1 man8/dyx_gateway.8; do
    program=$(basename "${page%.*}")
    missing=""
    for option in $("$linux_tree/bin/$program" --help | grep -oE -- '--[a-z][a-z0-9-]*' | sort -u); do
      grep -qF -- "${option//-/\\-}" "$linux_tree/share/man/$page" || missing+=" $option"
    done
    [ -z "$missing" ] && pass "the manual page of $program names every option of its --help" ||
      fail "the manual page of $program lacks$missing"
    grep -q "\"DYXWNKV $version\"" "$linux_tree/share/man/$page" || fail "the manual page of $program is not of $version"
  done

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

  # The import library resolves the stdcall declaration and the plain name, both as the DLL's DyxMain.
  local symbols
  symbols=$(i686-w64-mingw32-nm "$windows_tree/libDYXWNKV.dll.a" | awk '$2 == "T" { print $3 }' | sort | tr '\n' ' ')
  [ "$symbols" = "_DyxMain _DyxMain@4 " ] && pass "the import library defines _DyxMain@4 and _DyxMain" ||
    fail "the import library defines [$symbols]"
  grep -q "DyxMain = DyxMain@4" "$windows_tree/DYXWNKV.def" && pass "DYXWNKV.def is the one the DLL is linked with" ||
    fail "DYXWNKV.def is not the DLL's definition file"
  finish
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

example_cmake() {
  local prefix=$work/prefix
  cmake --install "$release/linux" --prefix "$prefix" > "$work/install.log"
  cmake -S "$source_dir/examples/c-host" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_C_FLAGS=-Werror \
    > "$work/configure.log"
  cmake --build "$work/build" > "$work/build.log" || { cat "$work/build.log"; fail "the example did not build"; finish; }
  pass "the example host built through find_package(DyxKvDriver) from $prefix"
  trap stop_simulator EXIT
  start_simulator "$prefix/bin/kv_simulator"
  run_example "example host (CMake package)" "$work/build/dyx_example_host" "$device" none
  stop_simulator
  finish
}

example_pkgconfig() {
  local root=$work/root deb lib
  deb=$(only_one '*.deb')
  lib=$(libdir)
  dpkg-deb -x "$deb" "$root"
  mkdir -p "$work/build"
  (cd "$work/build" && PKG_CONFIG_PATH="$root/usr/$lib/pkgconfig" PKG_CONFIG_LIBDIR=/nonexistent \
    make -f "$source_dir/examples/c-host/Makefile" CFLAGS="-O2 -Werror") > "$work/build.log" 2>&1 ||
    { cat "$work/build.log"; fail "the example did not build"; finish; }
  pass "the example host built through pkg-config from the unpacked $(basename "$deb")"
  trap stop_simulator EXIT
  start_simulator "$root/usr/bin/kv_simulator"
  run_example "example host (pkg-config)" env LD_LIBRARY_PATH="$root/usr/$lib" "$work/build/dyx_example_host" \
    "$device" none
  stop_simulator
  finish
}

example_wine() {
  local zip windows linux_tree tgz exe
  zip=$(only_one '*-win32.zip')
  tgz=$(only_one '*.tar.gz')
  windows=$work/windows
  unpack "$zip" "$windows"
  linux_tree=$work/linux
  unpack "$tgz" "$linux_tree"

  # Linked against the import library: the program imports DyxMain from DYXWNKV.dll at load.
  exe=$work/run/dyx_example_host.exe
  mkdir -p "$work/run"
  i686-w64-mingw32-gcc -std=c99 -O2 -Wall -Wextra -Wpedantic -Werror -I"$windows/include" \
    "$source_dir/examples/c-host/host_example.c" "$windows/libDYXWNKV.dll.a" -o "$exe"
  local imports
  imports=$(i686-w64-mingw32-objdump -p "$exe" |
    awk '/DLL Name:/ { library = $3; next } library == "DYXWNKV.dll" && $NF == "DyxMain" { print $NF }')
  if [ "$imports" = DyxMain ]; then
    pass "the Windows example imports DyxMain from DYXWNKV.dll through the import library"
  else
    fail "the Windows example does not import DyxMain from DYXWNKV.dll"
  fi
  # The example's folder as a host's: the driver, and a host library (here the stand-in).
  cp "$windows/DYXWNKV.dll" "$windows/tools/TARNEL.DLL" "$work/run/"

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
  (cd "$work/run" && wine ./dyx_example_host.exe > "$work/first-run.log" 2>&1) || true
  start_simulator "$linux_tree/bin/kv_simulator"
  rm -f "$WINEPREFIX"/dosdevices/com*
  ln -s "$device" "$WINEPREFIX/dosdevices/com1"
  # Wine's messages go to a file: the services Wine starts keep the standard error they inherit open.
  run_example "Windows example host under Wine" bash -c 'cd "$1" && wine ./dyx_example_host.exe COM1 none 2> "$2"' _ \
    "$work/run" "$work/wine.err"
  stop_all
  trap - EXIT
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

check_gateway() {
  local tgz linux_tree
  tgz=$(only_one '*.tar.gz')
  linux_tree=$work/linux
  unpack "$tgz" "$linux_tree"
  stop_all() {
    stop_gateway
    stop_simulator
  }
  trap stop_all EXIT
  start_simulator "$linux_tree/bin/kv_simulator"
  if start_gateway "$linux_tree/bin/dyx_gateway" --port "$device" --parity none --timeout 100; then
    pass "the unpacked gateway found its driver library and listens on 127.0.0.1:$gateway_port"
    read_register_100 "the unpacked gateway"
  fi
  stop_all
  trap - EXIT
  finish
}

case "$check" in
  archives) check_archives ;;
  gateway) check_gateway ;;
  example-cmake) example_cmake ;;
  example-pkgconfig) example_pkgconfig ;;
  example-wine) example_wine ;;
  *) echo "package-tests: unknown check $check" >&2; exit 64 ;;
esac
