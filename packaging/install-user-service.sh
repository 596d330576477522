#!/usr/bin/env bash
# Installs lumaglot as a systemd service of the current user, or removes it.
#
#   packaging/install-user-service.sh [--binary PATH] [--no-start]
#   packaging/install-user-service.sh --remove [--no-start]
#
# Installing copies the binary (default: build-release/app/lumaglot, as ./scripts/run.sh
# builds it) to ~/.local/bin/lumaglot, writes ~/.config/lumaglot/lumaglot.env
# with a fresh random token unless it exists (mode 600 either way), installs
# the unit into ~/.config/systemd/user/ and enables and starts it. Run it again
# after a rebuild to update the binary; the token is kept.
# --remove stops and disables the service and deletes the unit, the binary
# copy and the token file. --no-start writes or deletes the files only,
# without calling systemctl.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
binary="$repo/build-release/app/lumaglot"
action=install
start=1
while [ $# -gt 0 ]; do
  case "$1" in
    --binary) [ $# -ge 2 ] || { echo "--binary needs a path" >&2; exit 2; }; binary=$2; shift ;;
    --remove) action=remove ;;
    --no-start) start=0 ;;
    -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
    *) echo "unknown argument: $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done

bin_dir="$HOME/.local/bin"
config_dir="${XDG_CONFIG_HOME:-$HOME/.config}"
env_file="$config_dir/lumaglot/lumaglot.env"
unit_file="$config_dir/systemd/user/lumaglot.service"

if [ "$action" = remove ]; then
  if [ $start -eq 1 ]; then
    systemctl --user disable --now lumaglot.service 2>/dev/null || true
  fi
  rm -f "$unit_file" "$bin_dir/lumaglot" "$env_file"
  rmdir "$config_dir/lumaglot" 2>/dev/null || true
  if [ $start -eq 1 ]; then
    systemctl --user daemon-reload
  fi
  echo "lumaglot service removed" >&2
  exit 0
fi

if [ ! -x "$binary" ]; then
  echo "no lumaglot binary at $binary: build it first (./scripts/run.sh builds it)," >&2
  echo "or pass --binary PATH" >&2
  exit 1
fi
install -D -m 755 "$binary" "$bin_dir/lumaglot.new"
mv -f "$bin_dir/lumaglot.new" "$bin_dir/lumaglot"  # a running service keeps its old file

mkdir -p "$(dirname "$env_file")"
if [ ! -s "$env_file" ]; then
  # Created private from the start: the token never sits in a readable file.
  (umask 077; token=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
   printf 'QUORVANE_BRIDGE_TOKEN=%s\n' "$token" > "$env_file")
fi
chmod 600 "$env_file"

install -D -m 644 "$repo/packaging/lumaglot.service" "$unit_file"
if [ $start -eq 1 ]; then
  systemctl --user daemon-reload
  systemctl --user enable lumaglot.service
  systemctl --user restart lumaglot.service
fi
echo "lumaglot service installed; its token is in $env_file" >&2
