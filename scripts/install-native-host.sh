#!/usr/bin/env bash
# Installs or removes lumaglot's native-messaging host manifest for Chromium,
# Google Chrome and Firefox on Linux.
#
#   scripts/install-native-host.sh install [options] ID...
#   scripts/install-native-host.sh uninstall [options]
#
# Each ID is a Chromium or Chrome extension ID (32 letters a-p, optionally
# written as chrome-extension://ID/) or a Firefox add-on ID (name@domain or
# {uuid}). Chrome IDs go into the Chromium and Chrome manifests, add-on IDs
# into the Firefox manifest; by default every browser that got an ID is set up.
#
# Options:
#   --binary PATH      the lumaglot binary (default: build-release/app/lumaglot, else
#                      build/app/lumaglot, of this repository when it is built, else
#                      lumaglot on PATH)
#   --browser NAME     only this browser: chromium, chrome or firefox (repeatable)
#   --system           the system-wide folders instead of the user's (needs root)
#   --chromium-dir DIR write the Chromium manifest into DIR, for example
#                      <user-data-dir>/NativeMessagingHosts (likewise
#                      --chrome-dir and --firefox-dir)
#   --name NAME        the host name (default io.lumaglot.bridge)
#   --root DIR         write the files into DIR as if it were / (a package's
#                      staging tree): the manifests name the paths without
#                      DIR, and --binary, an absolute path, is looked for in DIR
#
# Chromium and Chrome start the host with the caller's origin
# (chrome-extension://ID/), which selects lumaglot's native-messaging mode by
# itself, so their manifests name the binary. Firefox passes the manifest's
# path and the add-on's ID instead, so its manifest names a small launcher,
# installed beside it, that adds --native-messaging.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
name=io.lumaglot.bridge
description="lumaglot: on-device translation for browser extensions"

die() { echo "install-native-host: $*" >&2; exit 1; }

usage() {
  sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2
  exit 2
}

declare -A user_dir=(
  [chromium]="$HOME/.config/chromium/NativeMessagingHosts"
  [chrome]="$HOME/.config/google-chrome/NativeMessagingHosts"
  [firefox]="$HOME/.mozilla/native-messaging-hosts"
)
declare -A system_dir=(
  [chromium]=/etc/chromium/native-messaging-hosts
  [chrome]=/etc/opt/chrome/native-messaging-hosts
  [firefox]=/usr/lib/mozilla/native-messaging-hosts
)
declare -A given_dir=()
declare -A selected=()
chrome_ids=()
firefox_ids=()
binary=
system=false
root=

# IDs are checked against the browsers' own formats before they reach a
# manifest, so that no argument can add JSON or change a path.
add_id() {
  local id=$1
  if [[ $id =~ ^chrome-extension://([a-p]{32})/?$ ]]; then
    id=${BASH_REMATCH[1]}
  fi
  if [[ $id =~ ^[a-p]{32}$ ]]; then
    chrome_ids+=("$id")
  elif [[ ${#id} -le 255 && ( $id =~ ^[A-Za-z0-9._-]*@[A-Za-z0-9._-]+$ ||
          $id =~ ^\{[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\}$ ) ]]; then
    firefox_ids+=("$id")
  else
    die "not a Chromium extension ID (32 letters a-p) or a Firefox add-on ID (name@domain or {uuid}): $id"
  fi
}

select_browser() {
  case $1 in
    chromium|chrome|firefox) selected[$1]=1 ;;
    *) die "unknown browser: $1 (chromium, chrome or firefox)" ;;
  esac
}

[ $# -ge 1 ] || usage
action=$1; shift
case $action in
  install|uninstall) ;;
  -h|--help|help) usage ;;
  *) die "unknown action: $action (install or uninstall)" ;;
esac

while [ $# -gt 0 ]; do
  case $1 in
    --binary) [ $# -ge 2 ] || die "--binary needs a path"; binary=$2; shift 2 ;;
    --browser) [ $# -ge 2 ] || die "--browser needs a name"; select_browser "$2"; shift 2 ;;
    --system) system=true; shift ;;
    --chromium-dir|--chrome-dir|--firefox-dir)
      [ $# -ge 2 ] || die "$1 needs a directory"
      browser=${1#--}; browser=${browser%-dir}
      given_dir[$browser]=$2; selected[$browser]=1; shift 2 ;;
    --name)
      [ $# -ge 2 ] || die "--name needs a host name"
      [[ $2 =~ ^[a-z0-9_]+(\.[a-z0-9_]+)*$ ]] || die "a host name is lower-case letters, digits and underscores between dots: $2"
      name=$2; shift 2 ;;
    --root)
      [ $# -ge 2 ] || die "--root needs a directory"
      root=$(realpath -m "$2"); shift 2 ;;
    -h|--help) usage ;;
    -*) die "unknown option: $1" ;;
    *) add_id "$1"; shift ;;
  esac
done

folder_of() {
  local browser=$1
  if [ -n "${given_dir[$browser]:-}" ]; then
    echo "${given_dir[$browser]}"
  elif $system; then
    echo "${system_dir[$browser]}"
  else
    echo "${user_dir[$browser]}"
  fi
}

# A JSON string: quotes and backslashes escaped; control characters refused.
json_string() {
  local text=$1
  [[ $text != *[[:cntrl:]]* ]] || die "control character in: $text"
  text=${text//\\/\\\\}
  text=${text//\"/\\\"}
  printf '"%s"' "$text"
}

# Writes beside the target and renames, so a browser never reads half a file.
write_file() {  # path, mode, content
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  printf '%s' "$3" >"$tmp"
  chmod "$2" "$tmp"
  mv -f "$tmp" "$1"
}

manifest() {  # path, list key, entries
  local path=$1 key=$2 entries=$3
  printf '{\n  "name": %s,\n  "description": %s,\n  "path": %s,\n  "type": "stdio",\n  "%s": [%s]\n}\n' \
    "$(json_string "$name")" "$(json_string "$description")" "$(json_string "$path")" "$key" "$entries"
}

# A single-quoted word for sh.
sh_quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

install_for() {
  local browser=$1 folder entries="" id
  folder=$(folder_of "$browser")
  mkdir -p "$root$folder"
  # In a staging tree the folder is named as it will be once installed.
  [ -n "$root" ] || folder=$(cd "$folder" && pwd -P)
  if [ "$browser" = firefox ]; then
    [ ${#firefox_ids[@]} -gt 0 ] || die "no Firefox add-on ID given for firefox"
    for id in "${firefox_ids[@]}"; do entries+="${entries:+, }$(json_string "$id")"; done
    local launcher="$folder/$name-launcher"
    write_file "$root$launcher" 755 "#!/bin/sh
# Firefox starts this with the manifest's path and the add-on's ID.
exec $(sh_quote "$binary") --native-messaging \"\$@\"
"
    write_file "$root$folder/$name.json" 644 "$(manifest "$launcher" allowed_extensions "$entries")"$'\n'
  else
    [ ${#chrome_ids[@]} -gt 0 ] || die "no Chromium extension ID given for $browser"
    for id in "${chrome_ids[@]}"; do entries+="${entries:+, }\"chrome-extension://$id/\""; done
    write_file "$root$folder/$name.json" 644 "$(manifest "$binary" allowed_origins "$entries")"$'\n'
  fi
  echo "$browser: $root$folder/$name.json"
}

uninstall_for() {
  local folder
  folder=$root$(folder_of "$1")
  rm -f "$folder/$name.json"
  [ "$1" != firefox ] || rm -f "$folder/$name-launcher"
  echo "$1: removed $folder/$name.json"
}

if [ "$action" = uninstall ]; then
  [ ${#chrome_ids[@]} -eq 0 ] && [ ${#firefox_ids[@]} -eq 0 ] || die "uninstall takes no IDs"
  if [ ${#selected[@]} -eq 0 ]; then selected=([chromium]=1 [chrome]=1 [firefox]=1); fi
  for browser in chromium chrome firefox; do
    [ -z "${selected[$browser]:-}" ] || uninstall_for "$browser"
  done
  exit 0
fi

[ ${#chrome_ids[@]} -gt 0 ] || [ ${#firefox_ids[@]} -gt 0 ] || die "no extension ID given"
if [ ${#selected[@]} -eq 0 ]; then
  [ ${#chrome_ids[@]} -eq 0 ] || selected+=([chromium]=1 [chrome]=1)
  [ ${#firefox_ids[@]} -eq 0 ] || selected+=([firefox]=1)
fi

if [ -z "$binary" ]; then
  if [ -x "$repo/build-release/app/lumaglot" ]; then
    binary=$repo/build-release/app/lumaglot
  elif [ -x "$repo/build/app/lumaglot" ]; then
    binary=$repo/build/app/lumaglot
  else
    binary=$(command -v lumaglot) || die "lumaglot is not built or on PATH: give --binary PATH"
  fi
fi
if [ -n "$root" ]; then
  [[ $binary == /* ]] || die "with --root, --binary is the absolute path once installed: $binary"
  [ -f "$root$binary" ] && [ -x "$root$binary" ] || die "not an executable file: $root$binary"
else
  [ -f "$binary" ] && [ -x "$binary" ] || die "not an executable file: $binary"
  # Browsers accept only an absolute path.
  binary=$(realpath -s "$binary")
fi

for browser in chromium chrome firefox; do
  [ -z "${selected[$browser]:-}" ] || install_for "$browser"
done
