#!/bin/sh
# How fast the component is: vistrel and stereo-camera (playing data/demo) as separate processes
# on a naming service of their own; rtm-ctl saves FRAMES quality records of Vistrel0.Quality and
# the frame rate (records per second of capture time) and the latency (capture to publication,
# median and 90th percentile) are printed from them.
#
#   scripts/speed.sh [BUILD_DIR] [CAMERA_RATE] [FRAMES] [DISPLAY]   (defaults: build, 10, 40, on)
#
# The camera plays faster than the component finds, so every record is a frame the component
# searched as soon as it could (it takes the newest pair). Put `taskset -c 0,1` in front to
# see what two cores do.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
rate=${2:-10}
frames=${3:-40}
display=${4:-on}
case $build in
  /*) ;;
  *) build=$here/$build ;;
esac
vistrel=$build/components/vistrel/vistrel
camera=$build/components/stereo_camera/stereo-camera
ctl_bin=$build/tools/rtm-ctl
for b in "$vistrel" "$camera" "$ctl_bin"; do
  if [ ! -x "$b" ]; then
    echo "speed: $b is missing; build first (make build)" >&2
    exit 1
  fi
done
if ! command -v jq >/dev/null; then
  echo "speed: jq is missing (apt-get install jq)" >&2
  exit 1
fi

work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  sleep 1
  for p in $pids; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

cfg=$work/box.cfg
sed "s#data/demo/#$here/data/demo/#g" "$here/data/demo/box.cfg" >"$cfg"
sed "s#data/demo/#$here/data/demo/#g" "$here/data/demo/frames.txt" >"$work/frames.txt"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ns=127.0.0.1:$port
mkdir -p "$work/ns"
omniNames -start "$port" -datadir "$work/ns" -logdir "$work/ns" \
  -ORBendPoint "giop:tcp:127.0.0.1:$port" >"$work/ns.log" 2>&1 &
pids="$pids $!"
sleep 1

cd "$work"
DISPLAY= WAYLAND_DISPLAY= "$vistrel" -o corba.nameservers:$ns -o conf.default.CfgName:"$cfg" \
  -o conf.default.ObjName:box -o conf.default.display:"$display" \
  -o exec_cxt.periodic.rate:100 >"$work/vistrel.out" 2>"$work/vistrel.err" &
pids="$pids $!"
"$camera" -o corba.nameservers:$ns -o conf.default.sequence:"$work/frames.txt" \
  -o conf.default.calibration:"$cfg" -o exec_cxt.periodic.rate:"$rate" \
  >"$work/camera.out" 2>&1 &
pids="$pids $!"

ctl() { "$ctl_bin" -n "$ns" -t 60 "$@"; }
for i in $(seq 1 120); do
  if ctl list 2>/dev/null | grep -q Vistrel0 && ctl list | grep -q StereoCamera0; then break; fi
  sleep 0.5
done
for p in ImageData ImageData2 CamInfo CamInfo2 StereoInfo; do
  ctl connect StereoCamera0.$p Vistrel0.$p >/dev/null
done
ctl activate Vistrel0 >/dev/null
ctl activate StereoCamera0 >/dev/null
# The first frames pay for the start (memory, caches): left out.
ctl echo Vistrel0.Quality -c 3 >/dev/null
ctl echo Vistrel0.Quality -c "$frames" --save "$work/q" >/dev/null

jq -s -r --argjson rate "$rate" '
  def t: .tm.sec + .tm.nsec / 1e9;
  def pct(p): sort | .[((length - 1) * p | floor)];
  (map(t) | (max - min)) as $span
  | (map(.latency)) as $lat
  | (map(select(.pose)) | length) as $posed
  | "camera \($rate) Hz: \(length) frames searched, \($posed) posed; " +
    "\(((length - 1) / $span * 100 | round) / 100) frames/s; latency capture to publication " +
    "median \(($lat | pct(0.5)) * 1000 | round) ms, 90 % \(($lat | pct(0.9)) * 1000 | round) ms"
' "$work/q/samples.jsonl"
ctl exit StereoCamera0 >/dev/null || true
ctl exit Vistrel0 >/dev/null || true
