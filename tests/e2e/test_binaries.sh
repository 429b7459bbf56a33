# The deliverables' binary interfaces: what they export, import and need, on each target.
for platform in $PLATFORMS; do
  bits=$(target_bits "$platform")
  if [ "$(target_os "$platform")" = linux ]; then
    so="$(dist_dir "$platform")/zubplugin.so"
    # A shared object (not a position-independent executable) of the target's own width.
    if [ "$bits" = 64 ]; then format="ELF 64-bit LSB shared object, x86-64" loader=ld-linux-x86-64.so.2
    else format="ELF 32-bit LSB shared object, Intel 80386" loader=ld-linux.so.2; fi
    info=$(file -b "$so")
    [[ "$info" == "$format"* ]] && record_result pass "$platform: $format" ||
      record_result fail "$platform: $format" "$info"
    needed=$(objdump -p "$so" | awk '$1 == "NEEDED" {print $2}' | sort | tr '\n' ' ')
    [ "$needed" = "$loader libc.so.6 libpthread.so.0 libtier0_srv.so " ] &&
      record_result pass "$platform: needs libtier0_srv.so and the C library (with its threads) only" ||
      record_result fail "$platform: needs libtier0_srv.so and the C library (with its threads) only" "$needed"
    exported=$(objdump -T "$so" | awk '$2 == "g" && $4 != "*UND*" {print $NF}' | sort | tr '\n' ' ')
    [ "$exported" = "CreateInterface cvar g_pCVar " ] && record_result pass "$platform: exports CreateInterface, cvar, g_pCVar" ||
      record_result fail "$platform: exports CreateInterface, cvar, g_pCVar" "$exported"
    newest=$(objdump -T "$so" | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -V | tail -n 1)
    if [ "$(printf '%s\n2.17\n' "$newest" | sort -V | tail -n 1)" = 2.17 ]; then
      record_result pass "$platform: no C library symbol newer than GLIBC_2.17 (newest $newest)"
    else
      record_result fail "$platform: no C library symbol newer than GLIBC_2.17" \
        "newest GLIBC_$newest: $(objdump -T "$so" | grep "GLIBC_$newest")"
    fi
    objdump -T "$so" | grep -qiE 'GLIBCXX|CXXABI' && record_result fail "$platform: no libstdc++ symbol versions" ||
      record_result pass "$platform: no libstdc++ symbol versions"
  else
    dll="$(dist_dir "$platform")/zubplugin.dll"
    if [ "$bits" = 64 ]; then tools=x86_64-w64-mingw32 format=pei-x86-64; else tools=i686-w64-mingw32 format=pei-i386; fi
    dump=$("$tools-objdump" -p "$dll")
    grep -q "file format $format" <<<"$("$tools-objdump" -f "$dll")" && record_result pass "$platform: $format DLL" ||
      record_result fail "$platform: $format DLL"
    exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {t=1; next} t && /^[ \t]*\[/ {print $NF; next} t {t=0}' <<<"$dump" |
      sort | tr '\n' ' ')
    [ "$exports" = "CreateInterface cvar g_pCVar " ] &&
      record_result pass "$platform: exports exactly CreateInterface, cvar, g_pCVar" ||
      record_result fail "$platform: exports exactly CreateInterface, cvar, g_pCVar" "$exports"
    grep -qE '^Name[[:space:]]+[0-9a-f]+ zubplugin.dll$' <<<"$dump" && record_result pass "$platform: module name zubplugin.dll" ||
      record_result fail "$platform: module name zubplugin.dll" "$(grep -m1 '^Name ' <<<"$dump")"
    imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$dump" | sort -u | tr '\n' ' ')
    unexpected=$(tr ' ' '\n' <<<"$imports" | grep -vxE 'tier0.dll|ws2_32.dll|kernel32.dll|msvcrt.dll|user32.dll|advapi32.dll|crypt32.dll|' || true)
    [ -z "$unexpected" ] && [[ "$imports" == *"tier0.dll"* ]] &&
      record_result pass "$platform: imports only tier0 and system DLLs ($imports)" ||
      record_result fail "$platform: imports only tier0 and system DLLs" "$imports"
    awk '/DLL Name: tier0.dll/ {t=1; next} /DLL Name:/ {t=0} t' <<<"$dump" | grep -qw Msg &&
      record_result pass "$platform: imports Msg from tier0.dll" || record_result fail "$platform: imports Msg from tier0.dll"
  fi
done
