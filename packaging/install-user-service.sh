#!/usr/bin/env bash
# Installs lumaglot as a systemd service of the current user, from a build of
# this checkout, or removes it. (The Debian package brings its own user unit:
# see the README.)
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
# copy and the token file.
#
# Starting, stopping, enabling and disabling need your systemd user manager
# (a login session: systemctl --user must work). Without one the script
# changes nothing and says so. --no-start writes or deletes the files only,
# without calling systemctl; once you have a session, finish with
#   systemctl --user daemon-reload && systemctl --user enable --now lumaglot
# (after installing) or
#   systemctl --user daemon-reload
# (after removing).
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

# Asked before anything is written or deleted, so that a missing session
# leaves the files as they were.
if [ $start -eq 1 ] && ! bus_error=$(systemctl --user show-environment 2>&1 >/dev/null); then
  {
    echo "install-user-service: cannot reach your systemd user manager (systemctl --user: ${bus_error:-no answer})."
    echo "  Nothing was changed. systemctl --user needs a login session of yours with its user"
    echo "  manager running (a desktop or ssh login; not su or sudo from another user, nor a"
    echo "  container without systemd). Either run this again from such a session, or run it with"
    echo "  --no-start to $action the files only, and later, in a session:"
    if [ "$action" = install ]; then
      echo "    systemctl --user daemon-reload && systemctl --user enable --now lumaglot"
    else
      echo "    systemctl --user daemon-reload"
    fi
  } >&2
  exit 1
fi

if [ "$action" = remove ]; then
  if [ $start -eq 1 ]; then
    systemctl --user disable --now lumaglot.service 2>/dev/null || true
  fi
  # Also the link that enabling made, which systemctl removes when it can.
  rm -f "$unit_file" "$config_dir/systemd/user/default.target.wants/lumaglot.service" \
    "$bin_dir/lumaglot" "$env_file"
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

"$repo/packaging/make-token" "$env_file"

install -D -m 644 "$repo/packaging/lumaglot.service" "$unit_file"
if [ $start -eq 1 ]; then
  systemctl --user daemon-reload
  systemctl --user enable lumaglot.service
  systemctl --user restart lumaglot.service
fi
echo "lumaglot service installed; its token is in $env_file" >&2
