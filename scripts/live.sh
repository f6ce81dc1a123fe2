#!/bin/sh
# Live run: a naming service, `vistrel` and `stereo-camera` as processes of their own, the camera
# playing a rendered video (finder_bench --write-videos DIR) once at RATE Hz into Vistrel, and
# live_bench watching: the share of the camera's frames that got a pose, the latency from capture
# stamp to the pose's arrival, the poses judged against the video's truth, and Vistrel's own
# counts of frames taken and dropped and of its time per frame.
#
#   scripts/live.sh VIDEO_DIR [EXECUTION] [RATE]     (defaults: frame, 30)
#
# EXECUTION is Vistrel's execution parameter (frame or periodic; its execution rate is
# VISTREL_RATE, default 1 Hz). Vistrel runs on the cores VISTREL_CORES (default 0,1), the camera
# and the watcher on CAMERA_CORES (default 2,3); BUILD names the build folder (default build),
# VISTREL_DISPLAY Vistrel's display parameter (default off), NAMING_PORT the naming service's
# port (default 2819). Vistrel's console goes to $OUT/vistrel.log (OUT default: a fresh
# temporary folder, named at the end). FIND=1 then runs vistrel-find on the same frames and
# cores and prints its mean time per frame; RESULT=1 has the watcher take Vistrel's result
# images too, as a viewer would.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
video=${1:?usage: scripts/live.sh VIDEO_DIR [frame|periodic] [RATE]}
[ -d "$video" ] || { echo "live: $video is not a folder" >&2; exit 1; }
video=$(cd "$video" && pwd)
execution=${2:-frame}
rate=${3:-30}
build=${BUILD:-$here/build}
vcores=${VISTREL_CORES:-0,1}
ccores=${CAMERA_CORES:-2,3}
port=${NAMING_PORT:-2819}
vrate=${VISTREL_RATE:-1}
name=$(basename "$video")
cfg=$video/$name.cfg
for f in "$cfg" "$video/frames.txt" "$video/truth.jsonl"; do
  [ -r "$f" ] || { echo "live: $f is missing (finder_bench --write-videos writes it)" >&2; exit 1; }
done
case $execution in frame|periodic) ;; *) echo "live: EXECUTION is frame or periodic" >&2; exit 2 ;; esac
case $rate in ''|*[!0-9]*|0) echo "live: RATE is a whole number of Hz above 0" >&2; exit 2 ;; esac
out=${OUT:-$(mktemp -d)}
mkdir -p "$out/names"
ns=127.0.0.1:$port
pids=""
cleanup() {
  for p in $pids; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

omniNames -start "$port" -datadir "$out/names" -logdir "$out/names" \
  -ORBendPoint "giop:tcp:127.0.0.1:$port" >"$out/names.log" 2>&1 &
pids="$pids $!"
sleep 1
cd "$out"
taskset -c "$vcores" "$build/components/vistrel/vistrel" -o corba.nameservers:$ns \
  -o exec_cxt.periodic.rate:$vrate -o conf.default.CfgName:"$cfg" -o conf.default.ObjName:"$name" \
  -o conf.default.display:"${VISTREL_DISPLAY:-off}" -o conf.default.execution:"$execution" >"$out/vistrel.log" 2>&1 &
pids="$pids $!"
taskset -c "$ccores" "$build/components/stereo_camera/stereo-camera" -o corba.nameservers:$ns \
  -o exec_cxt.periodic.rate:$((rate * 4)) -o conf.default.sequence:"$video/frames.txt" \
  -o conf.default.calibration:"$cfg" -o conf.default.loop:off -o conf.default.rate:$rate \
  >"$out/camera.log" 2>&1 &
pids="$pids $!"
ctl="$build/tools/rtm-ctl -n $ns"
for i in $(seq 50); do
  $ctl state Vistrel0 >/dev/null 2>&1 && $ctl state StereoCamera0 >/dev/null 2>&1 && break
  sleep 0.2
done
for p in ImageData ImageData2 CamInfo CamInfo2 StereoInfo; do
  $ctl connect StereoCamera0.$p Vistrel0.$p >/dev/null
done
$ctl activate Vistrel0 >/dev/null
echo "live: $name at $rate Hz, Vistrel execution $execution on cores $vcores (camera on $ccores)"
taskset -c "$ccores" "$build/bench/live_bench" -n "$ns" --camera StereoCamera0 --vistrel Vistrel0 \
  --truth "$video/truth.jsonl" $([ "${RESULT:-0}" = 1 ] && echo --result)
$ctl deactivate Vistrel0 >/dev/null || true
if [ "${FIND:-0}" = 1 ]; then
  # The engine alone on the same frames and cores, for the component's cost per frame.
  taskset -c "$vcores" "$build/tools/vistrel-find" --config "$cfg" --json --list "$video/frames.txt" \
    >"$out/find.jsonl"
  sed -n 's/.*"seconds": \([0-9.]*\).*/\1/p' "$out/find.jsonl" | sort -n | awk \
    '{ s[NR] = $1; t += $1 } END { printf "vistrel-find: %d frames, mean s per frame %.4f, median %.4f\n", NR, t / NR, s[int((NR + 1) / 2)] }'
fi
echo "live: logs in $out"
