#!/bin/sh
# Churn run: vistrel, stereo-camera (playing data/demo) and a receiver component as separate
# processes on a naming service of their own; every cycle makes and drops an out-port, an in-port
# and a service-port connection of Vistrel0, switches the model between "box" and "box2", changes
# a SIFT parameter and the display, all with rtm-ctl. Vistrel0's resident memory is printed every
# EVERY cycles ("cycle N rss KB"), and once more at the end.
#
#   scripts/churn.sh [BUILD_DIR] [CYCLES] [EVERY]      (defaults: build, 300, 25)
#
# VISTREL_WRAP, when set, is put in front of the vistrel command (for instance
# "heaptrack -o /tmp/vistrel"); CHURN_SMAPS, when set to a directory, receives a copy of
# vistrel's /proc/PID/smaps at every sample (smaps.N for cycle N).
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
cycles=${2:-300}
every=${3:-25}
case $build in
  /*) ;;
  *) build=$here/$build ;;
esac
vistrel=$build/components/vistrel/vistrel
camera=$build/components/stereo_camera/stereo-camera
ctl_bin=$build/tools/rtm-ctl
receiver=$build/rtm/rtm_test_component
for b in "$vistrel" "$camera" "$ctl_bin" "$receiver"; do
  if [ ! -x "$b" ]; then
    echo "churn: $b is missing; build first (make build)" >&2
    exit 1
  fi
done

work=$(mktemp -d)
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  sleep 1
  for p in $pids; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# The demo configuration with absolute paths, and the box again as "box2".
cfg=$work/churn.cfg
sed "s#data/demo/#$here/data/demo/#g" "$here/data/demo/box.cfg" >"$cfg"
{
  echo
  echo "[box2]"
  sed -n '/^\[box\]/,/^\[/p' "$cfg" | sed '1d;/^\[/d'
} >>"$cfg"
sed "s#data/demo/#$here/data/demo/#g" "$here/data/demo/frames.txt" >"$work/frames.txt"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ns=127.0.0.1:$port
mkdir -p "$work/ns"
omniNames -start "$port" -datadir "$work/ns" -logdir "$work/ns" \
  -ORBendPoint "giop:tcp:127.0.0.1:$port" >"$work/ns.log" 2>&1 &
pids="$pids $!"
sleep 1

cd "$work"
${VISTREL_WRAP:-} "$vistrel" -o corba.nameservers:$ns -o conf.default.CfgName:"$cfg" \
  -o conf.default.ObjName:box -o conf.default.display:off -o exec_cxt.periodic.rate:5 \
  >"$work/vistrel.out" 2>"$work/vistrel.err" &
pids="$pids $!"
"$camera" -o corba.nameservers:$ns -o conf.default.sequence:"$work/frames.txt" \
  -o conf.default.calibration:"$cfg" -o exec_cxt.periodic.rate:5 \
  >"$work/camera.out" 2>&1 &
pids="$pids $!"
"$receiver" --type Receiver -o corba.nameservers:$ns >"$work/receiver.out" 2>&1 &
pids="$pids $!"

ctl() { "$ctl_bin" -n "$ns" -t 60 "$@"; }
for i in $(seq 1 120); do
  if ctl list 2>/dev/null | grep -q Vistrel0 && ctl list | grep -q StereoCamera0 &&
    ctl list | grep -q Receiver0; then
    break
  fi
  sleep 0.5
done
for p in ImageData ImageData2 StereoInfo; do ctl connect StereoCamera0.$p Vistrel0.$p >/dev/null; done
ctl activate Vistrel0 >/dev/null
ctl activate StereoCamera0 >/dev/null

# The vistrel process itself (not a wrapper).
vpid=$(pgrep -n -f "^$vistrel " || pgrep -n -x vistrel)
rss() {
  if [ -n "${CHURN_SMAPS:-}" ]; then cp "/proc/$vpid/smaps" "$CHURN_SMAPS/smaps.$n"; fi
  awk '/^VmRSS/ {print $2}' "/proc/$vpid/status"
}
echo "churn: $cycles cycles; vistrel pid $vpid"
set -- ${CHURN_SIFT:-LeftSIFT_Sigma 0.5 0.6}
sift_name=$1
sift_a=$2
sift_b=$3
n=0
echo "cycle 0 rss $(rss)"
n=1
while [ "$n" -le "$cycles" ]; do
  if [ $((n % 2)) = 0 ]; then
    model=box sift=$sift_a display=on
  else
    model=box2 sift=$sift_b display=off
  fi
  ctl connect Vistrel0.ObjectPose Receiver0.in >/dev/null
  ctl connect Receiver0.imgOut Vistrel0.ImageData >/dev/null
  ctl connect Receiver0.ModelUser Vistrel0.Model >/dev/null
  ctl set-model Vistrel0 $model >/dev/null || true
  ctl conf Vistrel0 "$sift_name" "$sift" >/dev/null
  ctl conf Vistrel0 display $display >/dev/null
  ctl disconnect Vistrel0.ObjectPose Receiver0.in >/dev/null
  ctl disconnect Vistrel0.ImageData Receiver0.imgOut >/dev/null
  ctl disconnect Vistrel0.Model Receiver0.ModelUser >/dev/null
  if [ $((n % every)) = 0 ]; then echo "cycle $n rss $(rss)"; fi
  n=$((n + 1))
done
echo "found $(grep -ac ' is found.' "$work/vistrel.out") poses; state $(ctl state Vistrel0)"
ctl exit StereoCamera0 >/dev/null || true
ctl exit Receiver0 >/dev/null || true
ctl exit Vistrel0 >/dev/null || true
sleep 3
