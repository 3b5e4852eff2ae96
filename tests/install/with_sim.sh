#!/bin/sh
# with_sim.sh SIM DIR CMD [ARG]...: runs CMD while SIM (qvx-sim) serves
# instrument 0 in the private device folder DIR, which QVX_DEVICE_DIR names
# for CMD; waits at most 5 s for the simulator to listen; exits with CMD's
# status.
set -u
sim=$1 dir=$2
shift 2
mkdir -p "$dir" && chmod 700 "$dir" || exit 1
# The output of a simulator run before in DIR says "listening" too: it goes
# first, or the wait below could end on it before this simulator's shell has
# truncated the file, and CMD would find no socket.
rm -f "$dir/sim.out" || exit 1
"$sim" --dir "$dir" --index 0 --ch1 sine:1k:2 --ch2 square:500:1 >"$dir/sim.out" &
pid=$!
trap 'kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null' EXIT
tries=0
until grep -q '^listening ' "$dir/sim.out" 2>/dev/null; do
  tries=$((tries + 1))
  if [ "$tries" -gt 50 ] || ! kill -0 "$pid" 2>/dev/null; then
    echo "with_sim.sh: $sim did not start listening in $dir" >&2
    exit 1
  fi
  sleep 0.1
done
QVX_DEVICE_DIR=$dir "$@"
