# Servers of both widths on one game directory, laid out as the README says: each width's updater
# under a name of its own with its own .vdf, so that each server fetches, keeps and loads its own
# module. Each server also meets the other width's .vdf and fails to load that module, as a real
# server does with a plugin of the other width.

# The two targets of one system, when both are in this run.
width_pairs=()
for os in linux windows; do
  [[ " $PLATFORMS " == *" $os-i686 "* && " $PLATFORMS " == *" $os-x86_64 "* ]] && width_pairs+=("$os")
done

for os in ${width_pairs[@]+"${width_pairs[@]}"}; do
  sfx=$(module_suffix "$os")
  docroot="$ZUB_RUN/two-widths-$os"
  mkdir -p "$docroot"
  start_update_nginx "$docroot" "$ZUB_RUN/nginx-two-widths-$os" || record_result fail "$os, two widths: nginx starts"
  root=$(mktemp -d "$ZUB_RUN/game-two-widths-$os.XXXXXX")
  mkdir -p "$root/cstrike/addons"
  for platform in "$os-i686" "$os-x86_64"; do
    bits=$(target_bits "$platform")
    publish_sample "$platform" "$docroot"
    cp "$(dist_dir "$platform")/tests/zubplugin$sfx" "$root/cstrike/addons/zubupdater$bits$sfx"
    cp "$ZUB_REPO/addons/zubupdater$bits.vdf" "$root/cstrike/addons/"
  done

  # Both at once, as two servers of a host start; then each once more with its module current.
  for round in fresh unchanged; do
    for platform in "$os-i686" "$os-x86_64"; do
      run_sim "$platform" "$root" >"$ZUB_RUN/two-widths-$platform-$round.out" &
    done
    wait
    for platform in "$os-i686" "$os-x86_64"; do
      main=$(main_module_name "$platform")
      out=$(cat "$ZUB_RUN/two-widths-$platform-$round.out")
      expect_lines "$platform, two widths in one directory ($round): its own module loads" "$out" \
        "ZUB main plugin 1.0 loaded" "[sim] ServerCommand: plugin_load addons/$main"
      expect_count "$platform, two widths ($round): one load command" "$out" "[sim] ServerCommand: plugin_load" 1
      expect_count "$platform, two widths ($round): nothing refused" "$out" "[ZUB Updater]" 0
      other=$((96 - $(target_bits "$platform")))
      expect_count "$platform, two widths ($round): the other width's updater is not loaded" "$out" \
        "[sim] Failed to load plugin cstrike/addons/zubupdater$other$sfx" 1
      expect_same_file "$platform, two widths ($round): its module is the published one" \
        "$root/cstrike/addons/$main$sfx" "$docroot/$main$sfx"
      [ -f "$root/cstrike/addons/$main$sfx.state" ] \
        && record_result pass "$platform, two widths ($round): its own state file" \
        || record_result fail "$platform, two widths ($round): its own state file"
    done
  done
  expect_no_downloads_left "$os, two widths: no temporary file" "$root"
  stop_update_nginx "$ZUB_RUN/nginx-two-widths-$os"
done
