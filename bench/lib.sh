# What the benchmark scripts share: the Release build in build-bench/, free
# loopback ports, and servers that are started, waited for and stopped by pid
# together with their child processes. Sourced from the repository root by a
# script that runs under `set -euo pipefail`:
#
#   . bench/lib.sh
#   bench_build lumaglot                  # configure and build build-bench/
#   bench_begin                           # $bench_work, and the stop on exit
#   bench_free_port port
#   bench_start server "$bench_build/app/lumaglot" --port "$port"
#   bench_wait_listening server "$port"   # or the script exits with 1
#
# Everything bench_start started is stopped when the script ends, also on
# failure or Ctrl-C: its processes and theirs, by pid; the work folder goes.

bench_build=build-bench
bench_work=
bench_pids=()
bench_used_ports=" "
declare -A bench_pid_of=()

# Configures build-bench/ in Release mode with the benchmarks and builds the
# given targets. JOBS limits the build's parallelism (default: all cores).
bench_build() {  # target...
  echo "== building $* (Release) in $bench_build" >&2
  cmake -S . -B "$bench_build" -DCMAKE_BUILD_TYPE=Release -DLUMAGLOT_TESTS=OFF -DLUMAGLOT_BENCH=ON >/dev/null
  cmake --build "$bench_build" --target "$@" -j"${JOBS:-$(nproc)}" >/dev/null
}

# Makes the work folder $bench_work and sets the traps that stop every
# started process and remove the folder when the script ends.
bench_begin() {
  bench_work=$(mktemp -d)
  trap bench_end EXIT
  trap 'exit 130' INT TERM
}

# Sets the variable VAR to a loopback port that nothing listened on a moment
# ago and that this script has not handed out before (a variable, not
# output: a command substitution's subshell would forget the ports handed
# out). Another program may still take it in between: bench_wait_listening
# checks who listens.
bench_free_port() {  # VAR
  # A local of any plain name would hide the caller's variable of that name.
  local bench_candidate_port
  while :; do
    bench_candidate_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    case $bench_used_ports in *" $bench_candidate_port "*) continue ;; esac
    bench_used_ports+="$bench_candidate_port "
    printf -v "$1" %s "$bench_candidate_port"
    return
  done
}

# Starts a command in the background under a name, its output (standard
# output and error) in $bench_work/NAME.log. bench_pid_of[NAME] is its pid.
bench_start() {  # name command...
  local name=$1
  shift
  "$@" >"$bench_work/$name.log" 2>&1 &
  bench_pid_of[$name]=$!
  bench_pids+=("$!")
}

# The pids of every process below the given ones.
bench_descendants() {  # pid...
  local pid child
  for pid in "$@"; do
    for child in $(ps -o pid= --ppid "$pid" 2>/dev/null || true); do
      echo "$child"
      bench_descendants "$child"
    done
  done
}

# Waits until the process started as NAME, or one of its children, listens on
# the port. Fails loudly, with the process's output, and ends the script when
# it exits first, when another program listens there, or when nothing
# listens after the timeout.
bench_wait_listening() {  # name port [timeout seconds, default 30]
  local name=$1 port=$2 pid=${bench_pid_of[$1]} deadline owners owner ours problem=
  deadline=$(bench_after "${3:-30}")
  while :; do
    if ! bench_running "$pid"; then
      wait "$pid" && problem="ended" || problem="ended with status $?"
      break
    fi
    owners=$(ss -Hltnp "sport = :$port" | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u || true)
    if [ -n "$owners" ]; then
      ours=" $pid $(bench_descendants "$pid" | tr '\n' ' ') "
      for owner in $owners; do
        case $ours in *" $owner "*) return 0 ;; esac
      done
      problem="found port $port taken by another program (pid $(echo $owners))"
      break
    fi
    if bench_passed "$deadline"; then
      problem="does not listen on 127.0.0.1:$port after ${3:-30} s"
      break
    fi
    sleep 0.1
  done
  echo "$name $problem; its output ($bench_work/$name.log):" >&2
  sed 's/^/  | /' "$bench_work/$name.log" | tail -n 20 >&2
  exit 1
}

# Deadlines in microseconds of the wall clock.
bench_now() { echo $((${EPOCHREALTIME//[.,]/} + 0)); }
bench_after() { echo $(($(bench_now) + $1 * 1000000)); }  # seconds
bench_passed() { [ "$(bench_now)" -ge "$1" ]; }  # deadline

# A zombie has ended: only its parent's wait is missing.
bench_running() {  # pid
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) && [ "${state:0:1}" != Z ]
}

# Stops every process bench_start started and all of theirs, by pid: a
# SIGTERM to all at once, SIGKILL after 5 s to what is left; then removes the
# work folder.
bench_end() {
  local pid all=() alive=() deadline
  for pid in "${bench_pids[@]}"; do all+=("$pid" $(bench_descendants "$pid")); done
  for pid in "${all[@]}"; do kill "$pid" 2>/dev/null || true; done
  deadline=$(bench_after 5)
  while :; do
    alive=()
    for pid in "${all[@]}"; do bench_running "$pid" && alive+=("$pid"); done
    if [ ${#alive[@]} = 0 ] || bench_passed "$deadline"; then break; fi
    sleep 0.1
  done
  for pid in "${alive[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in "${bench_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ -n "$bench_work" ]; then rm -rf "$bench_work"; fi
}
