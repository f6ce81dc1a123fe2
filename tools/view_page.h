// The one page vistrel-view serves, with its style sheet and script. The script asks for
// /state (JSON, see ViewState::state) five times a second and loads /image.jpg?seq=N when the
// state names a new image; each shown value has an id (pose-x, q-found, fps, ...), and the
// image carries the number of the frame it shows in data-frame.
#pragma once

namespace tools {

// Every element the script fills has an id and shows "–" until a state arrives. The image's
// data-frame stays empty until the first result image has loaded. The style sheet and script come
// from /view.css and /view.js, not inline, because the server's Content-Security-Policy
// (default-src 'self' without 'unsafe-inline') blocks inline style and script.
inline const char* const kViewPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vistrel – live view</title>
<link rel="stylesheet" href="/view.css">
</head>
<body>
<header>
  <h1>Vistrel <span>live view</span></h1>
  <p id="status">waiting for the viewer</p>
</header>
<main>
  <figure>
    <img id="result" alt="the newest result image" data-frame="">
    <figcaption id="image-caption">no result image yet</figcaption>
  </figure>
  <section id="pose">
    <h2>Pose <small id="pose-source"></small></h2>
    <p class="headline"><span id="pose-distance">–</span> m away</p>
    <table class="numbers">
      <tr><th>x</th><td id="pose-x">–</td><th>roll</th><td id="pose-roll">–</td></tr>
      <tr><th>y</th><td id="pose-y">–</td><th>pitch</th><td id="pose-pitch">–</td></tr>
      <tr><th>z</th><td id="pose-z">–</td><th>yaw</th><td id="pose-yaw">–</td></tr>
    </table>
    <p class="note">metres and degrees in the rig frame; R = Rz(yaw)·Ry(pitch)·Rx(roll)</p>
    <table class="matrix" id="pose-R">
      <tr><td>–</td><td>–</td><td>–</td></tr>
      <tr><td>–</td><td>–</td><td>–</td></tr>
      <tr><td>–</td><td>–</td><td>–</td></tr>
    </table>
  </section>
  <section id="quality">
    <h2>Quality</h2>
    <p class="headline" id="q-verdict">no record yet</p>
    <table class="numbers">
      <tr><th></th><th>found</th><th>pose</th><th>used</th><th>inliers</th><th>RMS px</th></tr>
      <tr><th>left</th><td id="q-left-found">–</td><td id="q-left-pose">–</td>
          <td id="q-left-used">–</td><td id="q-left-inliers">–</td><td id="q-left-rms">–</td></tr>
      <tr><th>right</th><td id="q-right-found">–</td><td id="q-right-pose">–</td>
          <td id="q-right-used">–</td><td id="q-right-inliers">–</td><td id="q-right-rms">–</td></tr>
    </table>
    <p>cameras' angle <span id="q-angle">–</span>, captured <span id="q-stamp">–</span></p>
  </section>
  <section id="timing">
    <h2>Timing</h2>
    <p class="headline"><span id="fps">–</span> frames/s</p>
    <p>latency <span id="latency">–</span> s from capture to publication,
       <span id="latency-arrival">–</span> s to this viewer</p>
    <p class="note" id="counts">–</p>
    <p class="refused" id="refused"></p>
  </section>
</main>
<script src="/view.js"></script>
</body>
</html>
)";

// The two-column grid puts the figure, spanning three rows, beside the pose, quality and timing
// sections. The script sets .found or .lost on the quality verdict. .refused keeps line breaks
// (pre-line), so each refused port, joined with '\n', gets a line of its own.
inline const char* const kViewStyle = R"(
body { margin: 0; font: 15px/1.4 system-ui, sans-serif; background: #15181c; color: #e8e8e8; }
header { display: flex; align-items: baseline; gap: 2em; padding: 0.6em 1.2em;
         background: #1f242a; }
h1 { margin: 0; font-size: 1.3em; } h1 span { font-weight: normal; color: #9aa4ad; }
h2 { margin: 0 0 0.4em; font-size: 1em; color: #9aa4ad; text-transform: uppercase; }
h2 small { text-transform: none; }
#status { margin: 0; color: #9aa4ad; }
main { display: grid; grid-template-columns: minmax(0, 2fr) minmax(22em, 1fr); gap: 0.8em;
       padding: 0.8em 1.2em; align-items: start; }
figure { grid-row: span 3; margin: 0; }
#result { width: 100%; max-height: calc(100vh - 7em); object-fit: contain; background: #000;
          min-height: 10em; display: block; }
figcaption { color: #9aa4ad; margin-top: 0.3em; }
section { background: #1f242a; padding: 0.6em 1em; border-radius: 6px; }
section p { margin: 0.3em 0; }
.headline { font-size: 1.5em; margin: 0 0 0.2em; }
.numbers td, .matrix td { font-variant-numeric: tabular-nums; text-align: right;
                          padding: 0 0.6em 0 0.3em; }
.numbers th { text-align: left; font-weight: normal; color: #9aa4ad; padding-right: 0.3em; }
.matrix { color: #9aa4ad; }
.note { color: #9aa4ad; font-size: 0.85em; }
.found { color: #7ed67e; } .lost { color: #f08070; }
.refused { color: #f0b070; white-space: pre-line; }
)";

// poll schedules the next request 200 ms after each reply or failure, so requests never overlap
// and arrive less often when the server is slow. showImage starts one load at a time, and `shown`
// changes only on a successful load, so a failed load is tried again, with whatever seq is newest,
// on a later poll. num shows "–" for anything that is not a finite number, and deg passes
// non-numbers through so they also show "–". stamp treats sec 0 with nsec 0 as no stamp; otherwise
// sec 2, nsec 500000000 gives 2500 ms. A found pair that is tracked without a pose reads "found,
// no pose (tracked)" in the .lost colour.
inline const char* const kViewScript = R"(
'use strict';
const $ = (id) => document.getElementById(id);
const num = (v, digits) => (typeof v === 'number' && isFinite(v)) ? v.toFixed(digits) : '–';
const deg = (v) => (typeof v === 'number') ? v * 180 / Math.PI : v;
const yes = (v) => v === true ? 'yes' : v === false ? 'no' : '–';
const stamp = (tm) => (!tm || (tm.sec === 0 && tm.nsec === 0)) ? 'without a stamp'
    : new Date(tm.sec * 1000 + tm.nsec / 1e6).toISOString().replace('T', ' ').replace('Z', ' UTC');
let shown = -1;
let loading = false;

function showImage(image) {
  if (!image || image.seq === shown || loading) return;
  loading = true;
  const img = $('result');
  const seq = image.seq;
  img.onload = () => { img.dataset.frame = String(seq); shown = seq; loading = false; };
  img.onerror = () => { loading = false; };
  img.src = '/image.jpg?seq=' + seq;
  $('image-caption').textContent = 'frame ' + seq + ' from ' + image.source + ', ' +
      image.width + '×' + image.height + ', captured ' + stamp(image.tm);
}

function showPose(p) {
  if (!p) return;
  $('pose-source').textContent = 'from ' + p.source + ', ' + stamp(p.tm);
  $('pose-distance').textContent = num(p.distance, 4);
  $('pose-x').textContent = num(p.x, 4);
  $('pose-y').textContent = num(p.y, 4);
  $('pose-z').textContent = num(p.z, 4);
  $('pose-roll').textContent = num(deg(p.roll), 2);
  $('pose-pitch').textContent = num(deg(p.pitch), 2);
  $('pose-yaw').textContent = num(deg(p.yaw), 2);
  const cells = $('pose-R').getElementsByTagName('td');
  for (let i = 0; i < 9; ++i) cells[i].textContent = num(p.R[i], 4);
}

function showCamera(side, c) {
  $('q-' + side + '-found').textContent = c ? yes(c.found) : 'no image';
  $('q-' + side + '-pose').textContent = c ? yes(c.pose) : '–';
  $('q-' + side + '-used').textContent = c ? yes(c.used) : '–';
  $('q-' + side + '-inliers').textContent = c ? String(c.inliers) : '–';
  $('q-' + side + '-rms').textContent = c ? num(c.rms, 2) : '–';
}

function showQuality(q) {
  if (!q) return;
  const verdict = $('q-verdict');
  verdict.textContent = (q.pose ? 'posed' : q.found ? 'found, no pose' : 'not found') +
      (q.found ? (q.tracked ? ' (tracked)' : ' (detected)') : '');
  verdict.className = 'headline ' + (q.pose ? 'found' : 'lost');
  showCamera('left', q.cameras.left);
  showCamera('right', q.cameras.right);
  $('q-angle').textContent = num(q.camera_angle, 2) + (q.camera_angle === null ? '' : '°');
  $('q-stamp').textContent = stamp(q.tm);
}

function render(s) {
  showImage(s.image);
  showPose(s.pose);
  showQuality(s.quality);
  $('fps').textContent = num(s.fps, 1);
  $('latency').textContent = num(s.latency.publication, 3);
  $('latency-arrival').textContent = num(s.latency.arrival, 3);
  $('counts').textContent = 'received: ' + s.counts.images + ' images, ' + s.counts.poses +
      ' poses, ' + s.counts.quality + ' quality records';
  const refused = Object.entries(s.refused).map(([port, why]) => port + ': ' + why);
  $('refused').textContent = refused.join('\n');
  $('status').textContent = s.counts.images + s.counts.poses + s.counts.quality > 0
      ? 'live' : 'waiting for data';
}

async function poll() {
  try {
    const reply = await fetch('/state', {cache: 'no-store'});
    render(await reply.json());
  } catch (e) {
    $('status').textContent = 'the viewer does not answer';
  }
  setTimeout(poll, 200);
}
poll();
)";

}  // namespace tools
