# The add-ons folder is the one the updater was loaded from, whatever the server's current folder: a
# server started elsewhere with an absolute game path (as `srcds -game /abs/path`), game folders with
# spaces, parentheses and non-ASCII characters, and one past Windows' 260 characters. Each installs
# the module beside the updater and the engine loads it from there; a cstrike/addons under the
# current folder is never touched.
for platform in $PLATFORMS; do
  target_names "$platform"
  open_update_server "$platform" folder folder
  publish_sample "$platform" "$docroot"

  long=$(printf 'a-long-folder-name-%02d/' $(seq 1 14)) long=${long%/}  # 14 x 20 characters
  # NAME | folder of the game under the run's own | started from: "game" (the folder holding it,
  # -game cstrike) or "elsewhere" (another folder, which has a cstrike/addons of its own; -game absolute)
  while IFS='|' read -r name folder from; do
    base=$(mktemp -d "$ZUB_RUN/folder-$platform.XXXXXX")
    game="$base/$folder/cstrike"
    mkdir -p "$game/addons" "$base/elsewhere/cstrike/addons"
    cp "$(dist_dir "$platform")/tests/zubplugin$sfx" "$ZUB_REPO/addons/zubplugin.vdf" "$game/addons/"
    if [ "$from" = game ]; then
      cwd="$base/$folder" arg=cstrike
    else
      cwd="$base/elsewhere" arg=$game
      [ "$(target_os "$platform")" = windows ] && arg="Z:$game"
    fi
    out=$(run_sim "$platform" "$cwd" -game "$arg")
    expect_lines "$platform: $name: the module is installed beside the updater and loaded" "$out" \
      "[sim] ServerCommand: plugin_load addons/$main" "ZUB main plugin 1.0 loaded" "[sim] exit: all plugins loaded"
    expect_count "$platform: $name: nothing to say" "$out" "[ZUB Updater]" 0
    expect_same_file "$platform: $name: installed module" "$game/addons/$main$sfx" "$docroot/$main$sfx"
    left=$(ls -A "$base/elsewhere/cstrike/addons")
    [ -z "$left" ] && record_result pass "$platform: $name: the current folder's cstrike/addons untouched" ||
      record_result fail "$platform: $name: the current folder's cstrike/addons untouched" "$left"
  done <<CASES
another current folder, absolute game path|srv|elsewhere
spaces, parentheses, non-ASCII|Game Server (test) ü日本|game
the same, from another current folder|Game Server (test) ü日本|elsewhere
a game path past 260 characters|$long|elsewhere
CASES
  stop_update_nginx "$nginx_run"
done
