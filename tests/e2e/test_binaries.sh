# The deliverables' binary interfaces: what they export, import and need.
so="$(dist_dir linux)/zubplugin.so"
dll="$(dist_dir windows)/zubplugin.dll"

if [[ " $PLATFORMS " == *" linux "* ]]; then
  info=$(file -b "$so")
  [[ "$info" == "ELF 32-bit LSB shared object, Intel 80386"* ]] && record_result pass "linux: ELF 32-bit i386 shared object" \
    || record_result fail "linux: ELF 32-bit i386 shared object" "$info"
  needed=$(objdump -p "$so" | awk '$1 == "NEEDED" {print $2}' | sort | tr '\n' ' ')
  [ "$needed" = "ld-linux.so.2 libc.so.6 libpthread.so.0 libtier0_srv.so " ] &&
    record_result pass "linux: needs libtier0_srv.so and the C library (with its threads) only" \
    || record_result fail "linux: needs libtier0_srv.so and the C library (with its threads) only" "$needed"
  exported=$(objdump -T "$so" | awk '$2 == "g" && $4 != "*UND*" {print $NF}' | sort | tr '\n' ' ')
  [ "$exported" = "CreateInterface cvar g_pCVar " ] && record_result pass "linux: exports CreateInterface, cvar, g_pCVar" \
    || record_result fail "linux: exports CreateInterface, cvar, g_pCVar" "$exported"
  newest=$(objdump -T "$so" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
  if [ "$(printf '%s\n2.17\n' "$newest" | sort -V | tail -n 1)" = 2.17 ]; then
    record_result pass "linux: no C library symbol newer than GLIBC_2.17 (newest $newest)"
  else
    record_result fail "linux: no C library symbol newer than GLIBC_2.17" "newest GLIBC_$newest: $(objdump -T "$so" | grep "GLIBC_$newest")"
  fi
  objdump -T "$so" | grep -qiE 'GLIBCXX|CXXABI' && record_result fail "linux: no libstdc++ symbol versions" \
    || record_result pass "linux: no libstdc++ symbol versions"
fi

if [[ " $PLATFORMS " == *" windows "* ]]; then
  dump=$(i686-w64-mingw32-objdump -p "$dll")
  grep -q 'file format pei-i386' <<<"$(i686-w64-mingw32-objdump -f "$dll")" && record_result pass "windows: PE32 i386 DLL" \
    || record_result fail "windows: PE32 i386 DLL"
  exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^[ \t]*\[/ {print $NF; next} t {t=0}' <<<"$dump" | sort | tr '\n' ' ')
  [ "$exports" = "CreateInterface cvar g_pCVar " ] && record_result pass "windows: exports exactly CreateInterface, cvar, g_pCVar" \
    || record_result fail "windows: exports exactly CreateInterface, cvar, g_pCVar" "$exports"
  grep -qE '^Name[[:space:]]+[0-9a-f]+ zubplugin.dll$' <<<"$dump" && record_result pass "windows: module name zubplugin.dll" \
    || record_result fail "windows: module name zubplugin.dll" "$(grep -m1 '^Name ' <<<"$dump")"
  imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump" | sort -u | tr '\n' ' ')
  unexpected=$(tr ' ' '\n' <<<"$imports" | grep -vxE 'tier0.dll|ws2_32.dll|kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll|' || true)
  [ -z "$unexpected" ] && [[ "$imports" == *"tier0.dll"* ]] && record_result pass "windows: imports only tier0 and system DLLs ($imports)" \
    || record_result fail "windows: imports only tier0 and system DLLs" "$imports"
  awk '/DLL Name: tier0.dll/ {t=1; next} /DLL Name:/ {t=0} t' <<<"$dump" | grep -qw Msg \
    && record_result pass "windows: imports Msg from tier0.dll" || record_result fail "windows: imports Msg from tier0.dll"
fi
