# Sourced by the scripts that keep earlier results in a cache folder.
# kelo_cache_store <cache> <key> <how many stay> <path>...: copies the paths
# into <cache>/<key>, whole or not at all (its file `complete` comes last),
# and removes all but the most recent entries.
kelo_cache_store() {
  local cache="$1" key="$2" keep="$3" new
  shift 3
  mkdir -p "$cache"
  new="$(mktemp -d "$cache/.new.XXXXXX")"
  cp -a "$@" "$new/"
  touch "$new/complete"
  rm -rf "${cache:?}/$key"
  mv "$new" "$cache/$key"
  ls -1dt "$cache"/*/ 2>/dev/null | tail -n +"$((keep + 1))" | xargs -r rm -rf
}
